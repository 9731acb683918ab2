// The library's internal error value and the result type that carries it.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace nq {

// Created through the named factories, each of which fixes the kind and fills just the fields that
// kind uses. The kind is for code to branch on, the detail for people to read.
class NorvaneQuicError {
 public:
  enum class Kind {
    InvalidKey,
    InvalidSpki,
    TlsConfig,
    Io,
    Connect,
    Connection,
    MissingPeerIdentity,
    DatagramsUnsupported,
    DatagramTooLarge,
  };

  static NorvaneQuicError invalid_key(std::string detail) { return {Kind::InvalidKey, std::move(detail)}; }
  static NorvaneQuicError invalid_spki(std::string detail) { return {Kind::InvalidSpki, std::move(detail)}; }
  static NorvaneQuicError tls_config(std::string detail) { return {Kind::TlsConfig, std::move(detail)}; }
  // Keeps the message alone; the code's number and category are lost here.
  static NorvaneQuicError io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }
  static NorvaneQuicError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static NorvaneQuicError connect(std::string detail) { return {Kind::Connect, std::move(detail)}; }
  static NorvaneQuicError connection(std::string detail) { return {Kind::Connection, std::move(detail)}; }
  static NorvaneQuicError missing_peer_identity() { return {Kind::MissingPeerIdentity, {}}; }
  static NorvaneQuicError datagrams_unsupported() { return {Kind::DatagramsUnsupported, {}}; }
  static NorvaneQuicError datagram_too_large(std::uint64_t size, std::uint64_t max) {
    NorvaneQuicError e{Kind::DatagramTooLarge, {}};
    e.size_ = size;
    e.max_ = max;
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  std::uint64_t size() const noexcept { return size_; }
  std::uint64_t max() const noexcept { return max_; }

  // The text recorded as the last error and used as a close reason.
  std::string display() const;

 private:
  NorvaneQuicError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  // Both sizes stay zero except for DatagramTooLarge.
  std::uint64_t size_ = 0;
  std::uint64_t max_ = 0;
};

// A value or a NorvaneQuicError. Kept minimal: the library is C++20, which has no std::expected.
template <class T>
class [[nodiscard]] Result {
 public:
  // Neither constructor is explicit, so a function can return a plain value or an error directly.
  // The index, not the type, records which one is held.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(NorvaneQuicError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Check ok() first: std::get throws std::bad_variant_access when the other alternative is held.
  // The result is a reference into this object and must not outlive it.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // Chosen by std::move(result).value(), which lets move-only values such as a unique_ptr be taken
  // out. ok() stays true afterwards, though the value may have been moved from.
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }

  const NorvaneQuicError& error() const& { return std::get<1>(v_); }
  NorvaneQuicError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, NorvaneQuicError> v_;
};

// Success without a value.
struct Unit {};
using Status = Result<Unit>;
// Unit converts to a successful Status through the value constructor.
inline Status ok_status() { return Unit{}; }

}  // namespace nq
