// norvane-quic for C++20 hosts: RAII owners for the runtime and the endpoint, connection and stream
// identifiers, std::span and std::string_view in and out, events as a std::variant of typed
// records, failures as norvane_quic::Error carrying the status and the library's message.
//
// Header-only; it calls nothing but the sixteen functions of norvane_quic.h, so it links against
// libnorvane_quic like a C host. The threading rules are the C interface's: any thread may call
// anything, and only Runtime::next_event and Runtime::close block. An owner refers to its Runtime,
// which must outlive it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "norvane_quic.h"

namespace norvane_quic {

// --- Statuses -------------------------------------------------------------------------------

enum class Status : std::int32_t {
#define NORVANE_QUIC_CXX_STATUS_(name, value, meaning) name = (value),
  NORVANE_QUIC_STATUSES(NORVANE_QUIC_CXX_STATUS_)
#undef NORVANE_QUIC_CXX_STATUS_
};

struct StatusInfo {
  std::int32_t value;
  std::string_view name;     // the C constant, e.g. "NORVANE_QUIC_ERR_QUEUE_FULL"
  std::string_view meaning;  // one line of the C header's table
};

inline constexpr StatusInfo kStatuses[] = {
#define NORVANE_QUIC_CXX_STATUS_INFO_(name, value, meaning) StatusInfo{(value), "NORVANE_QUIC_" #name, meaning},
    NORVANE_QUIC_STATUSES(NORVANE_QUIC_CXX_STATUS_INFO_)
#undef NORVANE_QUIC_CXX_STATUS_INFO_
};

// The table's entry for `status`, or nullptr for a value the library never returns.
constexpr const StatusInfo* status_info(std::int32_t status) noexcept {
  for (const StatusInfo& info : kStatuses)
    if (info.value == status) return &info;
  return nullptr;
}

// A failed call: the status it returned and, where the library recorded one, its message.
class Error : public std::runtime_error {
 public:
  Error(std::int32_t status, std::string message)
      : std::runtime_error(describe(status, message)), status_(status), message_(std::move(message)) {}

  std::int32_t status() const noexcept { return status_; }
  // The library's last-error text for this failure; empty when the call records none.
  const std::string& message() const noexcept { return message_; }

 private:
  static std::string describe(std::int32_t status, const std::string& message) {
    const StatusInfo* info = status_info(status);
    std::string text = info != nullptr ? std::string(info->name) : "status " + std::to_string(status);
    text += ": ";
    text += !message.empty() ? message : info != nullptr ? std::string(info->meaning) : std::string("unknown status");
    return text;
  }

  std::int32_t status_;
  std::string message_;
};

// --- Identities -----------------------------------------------------------------------------

using PeerId = std::array<std::uint8_t, NORVANE_QUIC_PEER_ID_LEN>;
using PublicKey = std::array<std::uint8_t, NORVANE_QUIC_SPKI_LEN>;  // the 44-byte key encoding

// 32 secret bytes, an Ed25519 private key; wiped when destroyed.
class Seed {
 public:
  static Seed generate() {
    Seed seed;
    check(norvane_quic_generate_seed(seed.bytes_.data()));
    return seed;
  }
  static Seed from_bytes(std::span<const std::uint8_t, NORVANE_QUIC_SEED_LEN> bytes) noexcept {
    Seed seed;
    for (std::size_t i = 0; i < bytes.size(); ++i) seed.bytes_[i] = bytes[i];
    return seed;
  }

  Seed(const Seed& other) noexcept : bytes_(other.bytes_) {}
  Seed& operator=(const Seed& other) noexcept {
    bytes_ = other.bytes_;
    return *this;
  }
  ~Seed() { wipe(); }

  std::span<const std::uint8_t, NORVANE_QUIC_SEED_LEN> bytes() const noexcept { return bytes_; }

 private:
  Seed() = default;
  static void check(std::int32_t status) {
    if (status != NORVANE_QUIC_OK) throw Error(status, {});
  }
  void wipe() noexcept {
    volatile std::uint8_t* p = bytes_.data();
    for (std::size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
  }

  std::array<std::uint8_t, NORVANE_QUIC_SEED_LEN> bytes_{};
};

struct Identity {
  PeerId peer_id;
  PublicKey public_key;
};

// The PeerId and key encoding of a seed. Throws Error (ERR_INVALID_VALUE for a rejected seed).
inline Identity identity_of(const Seed& seed) {
  Identity identity{};
  const std::int32_t status =
      norvane_quic_peer_id_from_seed(seed.bytes().data(), identity.peer_id.data(), identity.public_key.data());
  if (status != NORVANE_QUIC_OK) throw Error(status, {});
  return identity;
}

// Lower-case hexadecimal, the text form of a PeerId.
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0f];
  }
  return text;
}

// A PeerId from its 64 hexadecimal digits (either case); nullopt for anything else.
inline std::optional<PeerId> peer_id_from_hex(std::string_view text) noexcept {
  if (text.size() != 2 * NORVANE_QUIC_PEER_ID_LEN) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  PeerId id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

// --- Events ---------------------------------------------------------------------------------

struct ConnectionAccepted {
  std::uint64_t endpoint = 0, connection = 0;
  PeerId peer_id{};
  PublicKey public_key{};
};
struct ConnectionEstablished {
  std::uint64_t endpoint = 0, connection = 0;
  PeerId peer_id{};
  PublicKey public_key{};
};
struct ConnectionClosed {
  std::uint64_t endpoint = 0, connection = 0;
  std::uint64_t code = 0;
  std::string reason;
  std::optional<PeerId> peer_id;  // absent when the peer was never verified
};
struct DatagramReceived {
  std::uint64_t endpoint = 0, connection = 0;
  std::vector<std::uint8_t> data;
};
struct StreamOpened {
  std::uint64_t endpoint = 0, connection = 0, stream = 0;
  bool unidirectional = false;  // the peer sends, this side only reads
};
struct StreamData {
  std::uint64_t endpoint = 0, connection = 0, stream = 0;
  std::vector<std::uint8_t> data;  // empty with `fin`: the peer finished the stream
  bool fin = false;
};
struct StreamClosed {
  std::uint64_t endpoint = 0, connection = 0, stream = 0;
  std::uint64_t code = 0;
};
struct EndpointClosed {
  std::uint64_t endpoint = 0;
};

using Event = std::variant<ConnectionAccepted, ConnectionEstablished, ConnectionClosed, DatagramReceived, StreamOpened,
                           StreamData, StreamClosed, EndpointClosed>;

namespace detail {

template <class Record>
Record with_peer(const NorvaneQuicEvent& e, std::span<const std::uint8_t> payload) {
  Record r;
  r.endpoint = e.endpoint_id;
  r.connection = e.connection_id;
  for (std::size_t i = 0; i < r.peer_id.size(); ++i) r.peer_id[i] = e.peer_id[i];
  for (std::size_t i = 0; i < r.public_key.size() && i < payload.size(); ++i) r.public_key[i] = payload[i];
  return r;
}

inline std::optional<Event> to_event(const NorvaneQuicEvent& e, std::vector<std::uint8_t> payload) {
  switch (e.kind) {
    case NORVANE_QUIC_EVENT_CONNECTION_ACCEPTED:
      return with_peer<ConnectionAccepted>(e, payload);
    case NORVANE_QUIC_EVENT_CONNECTION_ESTABLISHED:
      return with_peer<ConnectionEstablished>(e, payload);
    case NORVANE_QUIC_EVENT_CONNECTION_CLOSED: {
      ConnectionClosed r{e.endpoint_id, e.connection_id, e.code, std::string(payload.begin(), payload.end()), {}};
      bool known = false;
      PeerId id{};
      for (std::size_t i = 0; i < id.size(); ++i) known |= (id[i] = e.peer_id[i]) != 0;
      if (known) r.peer_id = id;
      return r;
    }
    case NORVANE_QUIC_EVENT_DATAGRAM_RECEIVED:
      return DatagramReceived{e.endpoint_id, e.connection_id, std::move(payload)};
    case NORVANE_QUIC_EVENT_STREAM_OPENED:
      return StreamOpened{e.endpoint_id, e.connection_id, e.stream_id, (e.flags & NORVANE_QUIC_FLAG_UNIDIRECTIONAL) != 0};
    case NORVANE_QUIC_EVENT_STREAM_DATA:
      return StreamData{e.endpoint_id, e.connection_id, e.stream_id, std::move(payload),
                        (e.flags & NORVANE_QUIC_FLAG_FIN) != 0};
    case NORVANE_QUIC_EVENT_STREAM_CLOSED:
      return StreamClosed{e.endpoint_id, e.connection_id, e.stream_id, e.code};
    case NORVANE_QUIC_EVENT_ENDPOINT_CLOSED:
      return EndpointClosed{e.endpoint_id};
    default:
      return std::nullopt;  // a kind this header does not know yet
  }
}

// A C string for the C interface: the view's bytes up to its end (a view need not be terminated).
class CString {
 public:
  explicit CString(std::string_view text) : text_(text) {}
  const char* get() const noexcept { return text_.c_str(); }

 private:
  std::string text_;
};

// Owns one identifier; `Close` ends the object when the owner goes.
template <class Close>
class Owned {
 public:
  Owned() = default;
  Owned(NorvaneQuicRuntime* runtime, std::uint64_t id) noexcept : runtime_(runtime), id_(id) {}
  Owned(Owned&& other) noexcept : runtime_(other.runtime_), id_(std::exchange(other.id_, 0)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      runtime_ = other.runtime_;
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~Owned() { reset(); }

  std::uint64_t id() const noexcept { return id_; }
  NorvaneQuicRuntime* runtime() const noexcept { return runtime_; }
  explicit operator bool() const noexcept { return id_ != 0; }
  // Gives the identifier up without ending the object.
  std::uint64_t release() noexcept { return std::exchange(id_, 0); }
  void reset() noexcept {
    if (id_ != 0) Close{}(runtime_, std::exchange(id_, 0));
  }

 private:
  NorvaneQuicRuntime* runtime_ = nullptr;
  std::uint64_t id_ = 0;
};

struct CloseEndpoint {
  void operator()(NorvaneQuicRuntime* rt, std::uint64_t id) const noexcept { norvane_quic_endpoint_close(rt, id); }
};
struct CloseConnection {
  void operator()(NorvaneQuicRuntime* rt, std::uint64_t id) const noexcept {
    norvane_quic_connection_close(rt, id, 0, nullptr);
  }
};
struct CloseStream {
  void operator()(NorvaneQuicRuntime* rt, std::uint64_t id) const noexcept { norvane_quic_stream_close(rt, id, 0); }
};

// The message the runtime recorded for a failure that records one. Statuses that record none
// (or only sometimes) get none: an older message would mislead.
inline std::string recorded_message(NorvaneQuicRuntime* runtime, std::int32_t status) {
  switch (status) {
    case NORVANE_QUIC_ERR_INVALID_ARGUMENT:
    case NORVANE_QUIC_ERR_INTERNAL:
    case NORVANE_QUIC_ERR_QUEUE_FULL:
      return {};
    default:
      break;
  }
  std::array<char, 1024> text{};
  const std::int32_t n = norvane_quic_last_error(runtime, text.data(), static_cast<std::int32_t>(text.size()));
  return n > 0 ? std::string(text.data(), static_cast<std::size_t>(n)) : std::string();
}

inline void check(NorvaneQuicRuntime* runtime, std::int32_t status) {
  if (status < 0) throw Error(status, recorded_message(runtime, status));
}

inline std::int32_t length_of(std::span<const std::uint8_t> data) {
  if (data.size() > static_cast<std::size_t>(INT32_MAX)) throw Error(NORVANE_QUIC_ERR_INVALID_ARGUMENT, {});
  return static_cast<std::int32_t>(data.size());
}

}  // namespace detail

// --- Streams, connections, endpoints --------------------------------------------------------

// Owns a stream identifier; going out of scope closes it gracefully (queued writes are sent).
class Stream : public detail::Owned<detail::CloseStream> {
 public:
  using Owned::Owned;

  // Queues one write (copied before the call returns); `fin` ends this side after it. False when
  // the stream already holds its 256 queued writes: nothing was taken, try again later.
  bool send(std::span<const std::uint8_t> data, bool fin = false) {
    const std::int32_t status =
        norvane_quic_stream_send(runtime(), id(), data.data(), detail::length_of(data), fin ? 1 : 0);
    if (status == NORVANE_QUIC_ERR_QUEUE_FULL) return false;
    detail::check(runtime(), status);
    return true;
  }
  bool send(std::string_view text, bool fin = false) {
    return send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), fin);
  }
  bool finish() { return send(std::span<const std::uint8_t>(), true); }
  // Aborts both directions with `code` (non-zero; 0 is the graceful close of reset()).
  void abort(std::uint64_t code) noexcept {
    if (const std::uint64_t stream = release(); stream != 0) norvane_quic_stream_close(runtime(), stream, code);
  }
};

// Owns a connection identifier; going out of scope closes it with code 0.
class Connection : public detail::Owned<detail::CloseConnection> {
 public:
  using Owned::Owned;

  void close(std::uint64_t code, std::string_view reason) noexcept {
    const std::uint64_t connection = release();
    if (connection == 0) return;
    try {
      const detail::CString text(reason);
      norvane_quic_connection_close(runtime(), connection, code, text.get());
    } catch (...) {
      norvane_quic_connection_close(runtime(), connection, code, nullptr);
    }
  }
  void send_datagram(std::span<const std::uint8_t> data) {
    detail::check(runtime(),
                  norvane_quic_connection_send_datagram(runtime(), id(), data.data(), detail::length_of(data)));
  }
  std::size_t max_datagram_size() const {
    std::int32_t size = 0;
    detail::check(runtime(), norvane_quic_connection_max_datagram_size(runtime(), id(), &size));
    return static_cast<std::size_t>(size);
  }
  Stream open_stream(bool bidirectional = true) {
    std::uint64_t stream = 0;
    detail::check(runtime(), norvane_quic_stream_open(runtime(), id(), bidirectional ? 1 : 0, &stream));
    return Stream(runtime(), stream);
  }
};

struct EndpointOptions {
  std::string bind = "0.0.0.0:0";  // numeric ip:port or [ipv6]:port
  bool accept_inbound = false;
  bool allow_any = false;          // admit any Ed25519 key; otherwise only `allowed`
  std::vector<PeerId> allowed;
  std::string alpn;                // empty: the default, "norvane-quic-v1"
};

// Owns an endpoint identifier; going out of scope closes the endpoint and its connections.
class Endpoint : public detail::Owned<detail::CloseEndpoint> {
 public:
  Endpoint() = default;
  Endpoint(NorvaneQuicRuntime* runtime, std::uint64_t id, std::uint16_t port) noexcept
      : Owned(runtime, id), port_(port) {}

  std::uint16_t port() const noexcept { return port_; }

  void set_peer_allowed(const PeerId& peer, bool allowed) {
    detail::check(runtime(), norvane_quic_endpoint_set_peer_allowed(runtime(), id(), peer.data(), allowed ? 1 : 0));
  }
  // Starts a connection; its outcome arrives as ConnectionEstablished or ConnectionClosed.
  Connection connect(std::string_view remote, const std::optional<PeerId>& expected = std::nullopt,
                     std::string_view server_name = {}) {
    const detail::CString address(remote), name(server_name);
    std::uint64_t connection = 0;
    detail::check(runtime(), norvane_quic_connection_open(runtime(), id(), address.get(),
                                                          server_name.empty() ? nullptr : name.get(),
                                                          expected ? expected->data() : nullptr, &connection));
    return Connection(runtime(), connection);
  }

 private:
  std::uint16_t port_ = 0;
};

// --- The runtime ----------------------------------------------------------------------------

class Runtime {
 public:
  static Runtime open() {
    NorvaneQuicRuntime* handle = nullptr;
    const std::int32_t status = norvane_quic_runtime_open(&handle);
    if (status != NORVANE_QUIC_OK) throw Error(status, {});
    return Runtime(handle);
  }

  Runtime(Runtime&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Runtime& operator=(Runtime&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~Runtime() { close(); }

  // Stops the runtime (within about 5 s); owners still alive afterwards do nothing when they go.
  void close() noexcept {
    if (handle_ != nullptr) norvane_quic_runtime_close(std::exchange(handle_, nullptr));
  }
  NorvaneQuicRuntime* native() const noexcept { return handle_; }

  // The next event, waiting at most `timeout` (negative: without limit); nullopt when none came or
  // the runtime began closing. The payload is read into a buffer of exactly its size.
  std::optional<Event> next_event(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1)) {
    NorvaneQuicEvent event{};
    std::vector<std::uint8_t> payload;
    const std::int32_t wait = timeout.count() < 0                ? -1
                              : timeout.count() > INT32_MAX      ? INT32_MAX
                                                                 : static_cast<std::int32_t>(timeout.count());
    std::int32_t status = poll(wait, event, payload);
    // A payload larger than the buffer leaves the event in place: take it with a buffer of its size.
    // Another thread polling the same runtime may take it first, so this repeats without waiting.
    while (status == NORVANE_QUIC_BUFFER_TOO_SMALL) status = poll(0, event, payload);
    if (status == NORVANE_QUIC_EVENT_DELIVERED) return detail::to_event(event, std::move(payload));
    return std::nullopt;
  }

  // The runtime's last recorded error message.
  std::string last_error() const {
    std::array<char, 1024> text{};
    const std::int32_t n = norvane_quic_last_error(handle_, text.data(), static_cast<std::int32_t>(text.size()));
    return n > 0 ? std::string(text.data(), static_cast<std::size_t>(n)) : std::string();
  }

  Endpoint open_endpoint(const Seed& seed, const EndpointOptions& options = {}) {
    const detail::CString bind(options.bind), alpn(options.alpn);
    std::vector<std::uint8_t> allowed;
    allowed.reserve(options.allowed.size() * NORVANE_QUIC_PEER_ID_LEN);
    for (const PeerId& peer : options.allowed) allowed.insert(allowed.end(), peer.begin(), peer.end());
    if (options.allowed.size() > static_cast<std::size_t>(INT32_MAX)) throw Error(NORVANE_QUIC_ERR_INVALID_ARGUMENT, {});
    std::uint64_t id = 0;
    std::uint16_t port = 0;
    detail::check(handle_, norvane_quic_endpoint_open(
                               handle_, bind.get(), seed.bytes().data(), options.accept_inbound,
                               options.allow_any ? NORVANE_QUIC_TRUST_ANY_ED25519 : NORVANE_QUIC_TRUST_ALLOW_LIST,
                               allowed.empty() ? nullptr : allowed.data(),
                               static_cast<std::int32_t>(options.allowed.size()), &id, &port,
                               options.alpn.empty() ? nullptr : alpn.get()));
    return Endpoint(handle_, id, port);
  }

  // Takes ownership of a connection identifier from an event (an accepted connection), or of a
  // stream the peer opened.
  Connection adopt_connection(std::uint64_t id) noexcept { return Connection(handle_, id); }
  Stream adopt_stream(std::uint64_t id) noexcept { return Stream(handle_, id); }

 private:
  explicit Runtime(NorvaneQuicRuntime* handle) noexcept : handle_(handle) {}

  std::int32_t poll(std::int32_t wait, NorvaneQuicEvent& event, std::vector<std::uint8_t>& payload) {
    std::uint32_t length = 0;
    const std::int32_t status =
        norvane_quic_next_event(handle_, wait, &event, payload.empty() ? nullptr : payload.data(),
                                static_cast<std::int32_t>(payload.size()), &length);
    if (status == NORVANE_QUIC_BUFFER_TOO_SMALL) payload.resize(length);
    if (status == NORVANE_QUIC_EVENT_DELIVERED) payload.resize(length);
    if (status < 0) throw Error(status, {});
    return status;
  }

  NorvaneQuicRuntime* handle_ = nullptr;
};

}  // namespace norvane_quic
