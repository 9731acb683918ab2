// One QUIC connection's state machine over ngtcp2: handshake, streams, datagrams, timers, the send
// path with pacing and GSO batches, and the closing and draining periods. Every member is guarded
// by the connection's own mutex (the engine lock), a leaf lock (only the endpoint's routing table
// lock, the connection's own datagram and close-request locks and wakers' tiny locks are taken
// under it), unless said otherwise. Public operations are thread-safe and never wait for the
// network: sending is done by a handler posted to the connection's loop. Closing and the datagram
// calls do not wait for the engine lock (an endpoint's close only briefly), so a host thread never
// waits behind a long receive batch.
//
// Threads: the connection is owned by one loop (its seat, see async/loop_set.hpp). Its receive,
// timers, flushes and posted work all run there; on a loop that one thread runs, the engine lock
// is then only ever contended by callers from other threads. Work for it from elsewhere (a batch
// received by an endpoint on another loop, a host's write) is handed over in one post.
//
// Files: connection_core.cpp (creation, receiving, timers, closing), connection_send.cpp (flushes
// and packet assembly), connection_streams.cpp and connection_datagrams.cpp. Units it is made of:
// ConnectionInbox, StreamTable, SendScratch, DatagramQueue and OutgoingDatagrams, AckHold,
// Ngtcp2Session.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/loop_set.hpp"
#include "async/waker.hpp"
#include "config/limits.hpp"
#include "config/quic_config.hpp"
#include "error/error.hpp"
#include "transport/ack_hold.hpp"
#include "transport/connection_error.hpp"
#include "transport/connection_id.hpp"
#include "transport/connection_inbox.hpp"
#include "transport/datagram_queue.hpp"
#include "transport/engine_clock.hpp"
#include "transport/fifo_queue.hpp"
#include "transport/ngtcp2_session.hpp"
#include "transport/results.hpp"
#include "transport/loop_traffic.hpp"
#include "transport/send_scratch.hpp"
#include "transport/socket_address.hpp"
#include "transport/stream_handles.hpp"
#include "transport/stream_state.hpp"
#include "transport/stream_table.hpp"
#include "transport/packet_port.hpp"

namespace nq::tls {
class TlsSession;
}

namespace nq::transport {

class EndpointCore;
struct PendingAttempt;

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore>, private SessionEvents {
  struct Private {
    explicit Private() = default;
  };

 public:
  // What a new connection is made of; the endpoint fills it.
  struct Context {
    explicit Context(async::LoopSeat owner) noexcept;
    async::LoopSeat seat;  // the loop that owns the connection
    std::shared_ptr<EndpointCore> endpoint;
    std::shared_ptr<PacketPort> socket;
    std::shared_ptr<const EngineClock> clock;
    std::shared_ptr<ProtocolRandom> random;  // null: the system's generator
    std::shared_ptr<SendScratchPool> send_scratch;
    std::shared_ptr<LoopTraffic> traffic;  // null: not counted
    std::size_t traffic_side = 0;         // which of its counters this connection's loop adds to
    std::shared_ptr<const void> config;  // keeps `params` and the TLS configuration alive
    const TransportParams* params = nullptr;
    std::unique_ptr<tls::TlsSession> tls;
    SocketAddress remote;
  };

  ConnectionCore(Private, Context context, bool server);
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;
  ~ConnectionCore();

  // Starts a client handshake: routes the first ID and sends the first flight. Error: Connect.
  static Result<std::shared_ptr<ConnectionCore>> connect(Context context);
  // Takes over an accepted attempt; its buffered datagrams are read before any later one, because
  // the connection is routed under its own lock. Error: Connect.
  static Result<std::shared_ptr<ConnectionCore>> accept(Context context, std::shared_ptr<PendingAttempt> attempt);

  // The loop that owns the connection; tasks that work on it belong there.
  asio::any_io_executor executor() const { return executor_; }
  // The loop that owns the connection.
  const asio::io_context& loop() const noexcept { return seat_.context(); }

  // --- Used by the endpoint ---
  // Accepted from a peer (not connected to one).
  bool inbound() const noexcept { return server_; }
  // A batch from the endpoint's receive loop. From a thread other than the owner's it is copied to
  // an inbox that the owner drains, one post for the batch, so that the endpoint's loop goes on
  // reading meanwhile. On the owner's thread (or on a loop that several threads run) a small batch
  // on a connection with nothing waiting is processed at once, since the round trip gains nothing
  // from a hand-off; a large one too, unless another connection of the endpoint is waiting for
  // the reads: then it goes through the inbox and is drained in short turns between them.
  // Datagrams are processed in the order they came: a batch that finds the inbox full is dropped.
  // `lender`: the pool of the receive batch the datagrams lie in, so that the inbox can hold them
  // there rather than copy them.
  void deliver(std::span<const Arrival> arrivals, ReceiveBatchPool* lender = nullptr);
  // `flush`: schedule the flush that sends what the batch calls for (acknowledgements, replies).
  void receive(std::span<const Arrival> arrivals, bool flush = true);
  // The endpoint is closing and gives its port back right after: close with its code and reason
  // as close() does, but wait for the engine lock until `wait_until`, so that the close leaves
  // through the socket before it is closed. Past that it is left for the engine (and lost).
  void close_for_endpoint(std::uint64_t code, std::span<const std::uint8_t> reason,
                          std::chrono::steady_clock::time_point wait_until);
  // How long an endpoint's close waits, in all, for the engines of its busy connections.
  static constexpr std::chrono::milliseconds kEndpointCloseWait{50};
  // The endpoint can no longer deliver anything: the connection ends with an internal error, sent
  // to the peer as INTERNAL_ERROR and reported with the description "internal failure".
  void fail_for_endpoint();
  void on_writable();
  enum class Handshake { Pending, Established, Failed };
  Handshake handshake_state() const;
  // The handle given to users; when the last one goes, the connection is closed with code 0.
  // `endpoint_lease` stays alive as long as the handle does.
  std::shared_ptr<ConnectionCore> user_handle(std::shared_ptr<const void> endpoint_lease);
  // Drops the connection whatever its state (an abandoned handshake): closes with code 0.
  void abandon();

  // --- Connection operations (any thread) ---
  // No effect once closed; the first request wins. Done at once when the engine lock is free;
  // otherwise left to the engine, which takes it up as soon as its current work lets go.
  void close(std::uint64_t app_code, std::string_view reason);
  std::optional<ConnectionError> closed_reason() const;
  std::vector<std::vector<std::uint8_t>> peer_certificates() const;
  asio::ip::udp::endpoint remote_address() const;
  // Woken on any change of the connection's state (handshake, close).
  void subscribe(std::weak_ptr<async::Waker> waker);
  void subscribe_closed(std::weak_ptr<async::Waker> waker) { subscribe(std::move(waker)); }
  asio::awaitable<ConnectionError> closed();

  // Datagrams. The size is the one the engine published after its latest work: it grows as path
  // MTU discovery proceeds. Sending queues the datagram for a flush posted for it.
  std::optional<std::size_t> max_datagram_size() const;
  DatagramSendResult send_datagram(std::vector<std::uint8_t> payload);
  TryResult<std::vector<std::uint8_t>> try_recv_datagram();
  void subscribe_datagrams(std::weak_ptr<async::Waker> waker);
  asio::awaitable<TryResult<std::vector<std::uint8_t>>> recv_datagram();

  // A flush asked for and not run yet runs here and now, when called on the connection's loop: a
  // task that wrote and is about to wait sends what it wrote at once rather than after its wait.
  void flush_pending();

  // Streams. Opening would-block while the peer's stream limit allows none.
  TryResult<std::pair<SendStream, RecvStream>> try_open_bidi();
  TryResult<SendStream> try_open_uni();
  TryResult<std::pair<SendStream, RecvStream>> try_accept_bidi();
  TryResult<RecvStream> try_accept_uni();
  void subscribe_incoming_streams(std::weak_ptr<async::Waker> waker);
  void subscribe_stream_capacity(std::weak_ptr<async::Waker> waker);
  // Awaitable forms; errors: Connection with the connection error's text.
  asio::awaitable<Result<std::pair<SendStream, RecvStream>>> open_bidi();
  asio::awaitable<Result<SendStream>> open_uni();
  asio::awaitable<Result<std::pair<SendStream, RecvStream>>> accept_bidi();
  asio::awaitable<Result<RecvStream>> accept_uni();

 private:
  friend class SendStream;
  friend class RecvStream;
  friend class StreamSlot;
  struct UserLease;

  enum class Phase { Handshaking, Established, Closing, Draining, Finished };

  // Stream operations behind SendStream and RecvStream.
  WriteResult stream_write(std::int64_t id, const SharedBytes& data, std::size_t offset);
  void stream_finish(std::int64_t id);
  void stream_reset(std::int64_t id, std::uint64_t code);
  std::optional<StoppedResult> stream_stopped(std::int64_t id);
  ReadResult stream_read(std::int64_t id, std::span<std::uint8_t> out);
  ReadResult stream_read_into(std::int64_t id, std::vector<std::uint8_t>& out, std::size_t max);
  template <class Read>
  ReadResult stream_read_with(std::int64_t id, Read read);
  void stream_stop(std::int64_t id, std::uint64_t code);
  void stream_subscribe(std::int64_t id, std::weak_ptr<async::Waker> waker);
  void release_send(std::int64_t id);
  void release_recv(std::int64_t id, bool with_slot);
  // A StreamSlot was dropped, on any thread: taken under a lock of its own and handed to a worker,
  // so that whoever drops it never waits for this connection's network work.
  void return_slot(std::int64_t id);
  void drain_returned_slots();
  void on_user_handles_gone();

  // SessionEvents (called inside ngtcp2 calls, under the lock).
  void on_handshake_completed() override;
  void on_handshake_confirmed() override;
  void on_remote_stream(std::int64_t id) override;
  void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override;
  void on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length) override;
  void on_stream_closed(std::int64_t id, std::optional<std::uint64_t> code) override;
  void on_stream_reset(std::int64_t id, std::uint64_t code) override;
  void on_stream_stop_sending(std::int64_t id, std::uint64_t code) override;
  void on_local_streams_extended(bool bidi) override;
  void on_datagram(std::span<const std::uint8_t> data) override;
  void on_stateless_reset() override;
  ConnectionId make_connection_id(StatelessResetToken& token) override;
  void on_connection_id_retired(const ConnectionId& id) override;
  void on_peer_reset_token(const StatelessResetToken& token, bool in_use) override;
  std::size_t first_hop_payload() override;

  // All below: the lock is held.
  Status start_locked(Ngtcp2Session::Setup setup);
  void receive_locked(const Arrival& arrival, Timestamp now);
  class EngineMutex;
  void flush(std::unique_lock<EngineMutex>& lock);
  bool write_round_locked(Timestamp now);
  bool send_backlog_locked();
  std::size_t write_packet_locked(std::span<std::uint8_t> out, SocketAddress& remote, Timestamp now);
  // ThisThread: after the caller's current handler, on its thread when that runs the connection's
  // loop (writes made meanwhile share the flush). AnyThread: an ordinary post, which on a loop that
  // several threads run goes to whichever of them is free.
  enum class FlushOn { ThisThread, AnyThread };
  void schedule_flush_locked(FlushOn where = FlushOn::ThisThread);
  void arm_timer_locked();
  // `alarm`: the timer fired, rather than work found due when it was to be set.
  void on_timer(bool alarm);
  void run_posted_flush();
  bool wants_send(const StreamState& stream) const noexcept;
  bool quiet_locked() const;
  std::span<std::uint8_t> close_buffer_locked();
  void after_session_calls_locked();
  void established_locked();
  void release_tls_locked();
  std::size_t packet_room_locked(std::size_t room);
  std::int64_t timer_carrier_locked();
  void close_locked(std::uint64_t code, std::span<const std::uint8_t> reason);
  void fail_locked(int liberr, Timestamp now);
  void enter_closing_locked(std::size_t packet_length, Timestamp now);
  void enter_draining_locked(Timestamp now);
  void finish_locked();
  void release_buffers_locked();
  void wake_everyone_locked();
  void send_close_packet_locked();
  void request_close(std::uint64_t code, std::span<const std::uint8_t> reason,
                     std::optional<std::chrono::steady_clock::time_point> wait_until);
  void take_close_request_locked();
  void on_engine_locked() noexcept;
  std::optional<std::size_t> datagram_limit_locked() const;
  void publish_datagram_limit_locked();
  const std::vector<std::uint8_t>* next_datagram_locked();
  void request_datagram_flush();
  void run_datagram_flush();
  StreamState* remote_stream_locked(std::int64_t id);
  void slot_returned_locked(StreamState& stream);
  std::shared_ptr<ConnectionCore> handle_locked();

  // The engine lock. Whoever takes it first carries out a close asked for while another thread
  // held it (see close), so a close takes effect before anything the engine does after it was
  // asked for, as if the call had waited for the lock.
  class EngineMutex {
   public:
    explicit EngineMutex(ConnectionCore& owner) noexcept : owner_(owner) {}
    void lock() {
      mutex_.lock();
      owner_.on_engine_locked();
    }
    bool try_lock() {
      if (!mutex_.try_lock()) return false;
      owner_.on_engine_locked();
      return true;
    }
    void unlock() { mutex_.unlock(); }

   private:
    std::mutex mutex_;
    ConnectionCore& owner_;
  };

  mutable EngineMutex mutex_{*this};
  const async::LoopSeat seat_;
  const asio::any_io_executor executor_;
  const bool server_;
  std::weak_ptr<EndpointCore> endpoint_;
  std::shared_ptr<PacketPort> socket_;
  const std::shared_ptr<const EngineClock> clock_;
  const std::shared_ptr<ProtocolRandom> random_;
  std::shared_ptr<SendScratchPool> send_scratch_;
  const std::shared_ptr<LoopTraffic> traffic_;
  const std::size_t traffic_side_;
  std::shared_ptr<const void> config_;
  const TransportParams* params_;
  std::unique_ptr<tls::TlsSession> tls_;     // released once the connection is established
  std::unique_ptr<Ngtcp2Session> session_;  // declared after tls_: destroyed first
  std::vector<std::vector<std::uint8_t>> peer_certificates_;  // kept from the TLS session
  SocketAddress local_;
  SocketAddress remote_;
  std::unique_ptr<Alarm> timer_;  // made when first armed
  Timestamp timer_deadline_ = kNoExpiry;  // the armed timer's
  bool due_posted_ = false;               // on_timer is posted for work due already

  Phase phase_ = Phase::Handshaking;
  bool established_ = false;
  bool reset_received_ = false;
  std::optional<ConnectionError> closed_;
  bool registered_ = false;  // counted by the endpoint until finished
  std::vector<ConnectionId> routed_ids_;
  std::vector<StatelessResetToken> peer_reset_tokens_;  // watched by the endpoint for us
  std::weak_ptr<ConnectionCore> user_handle_;

  // Closing and draining.
  std::vector<std::uint8_t> close_packet_;
  std::size_t packets_while_closing_ = 0;
  Timestamp period_end_ = 0;

  // Sending.
  std::unique_ptr<SendScratch> tx_;  // held during a flush only
  struct Backlog {
    SocketAddress destination;
    std::size_t segment_size;
    std::vector<std::uint8_t> bytes;
  };
  FifoQueue<Backlog> backlog_;  // packets the full socket did not take yet
  bool flush_posted_ = false;
  bool tx_busy_ = false;     // a thread is sending tx_batches_ without the lock
  bool send_again_ = false;  // a flush came while tx_busy_
  bool waiting_writable_ = false;
  bool reader_woken_ = false;  // the batch being received gave a reader data (see receive)
  bool data_received_ = false;  // the batch being received brought stream data or a datagram
  AckHold ack_hold_;            // the flush after a lone packet, waiting for a reply (see receive)

  // Streams.
  StreamTable streams_;
  // Slots given back (see return_slot); a leaf lock, never held with mutex_.
  std::mutex slots_mutex_;
  std::vector<std::int64_t> slots_returned_;
  bool slots_drain_posted_ = false;
  std::atomic<bool> slots_wanted_{true};  // cleared once the connection is closing: credit is moot

  // The inbox (see deliver). Its lock is never held with mutex_; one drainer at a time.
  void drain_inbox();
  ConnectionInbox inbox_{limits::connection_inbox_bytes};
  std::vector<Arrival> drain_arrivals_;  // the drainer's
  // Set by the Drain offer, then the drainer's (see drain_inbox).
  std::size_t drained_unflushed_ = 0;             // bytes since the drain's last flush
  bool drain_on_receive_loop_ = false;            // the drain runs on the receive loop's thread
  std::size_t drain_turns_ = 0;                   // turns the drain has taken
  std::atomic<bool> backlogged_{false};           // counted by the endpoint as backlogged; read by deliver

  // Datagrams. Received ones have a lock of their own (taken after mutex_ when both are held), so
  // the reader drains them while a long receive batch holds mutex_: the buffer is small, and a
  // batch of large packets would otherwise overrun it before the reader gets a turn.
  mutable std::mutex datagrams_in_mutex_;
  DatagramQueue datagrams_in_;
  // Datagrams to send: queued without the engine lock, taken one at a time into next_datagram_.
  OutgoingDatagrams datagrams_out_;
  std::optional<std::vector<std::uint8_t>> next_datagram_;
  std::atomic<bool> datagram_flush_posted_{false};
  std::atomic<std::size_t> datagram_limit_{0};  // published by the engine: the limit + 1, 0 for none
  int datagram_misses_ = 0;
  std::int64_t timer_carrier_ = -1;  // see timer_carrier_locked

  // A close asked for while another thread held the engine lock; the first one stays.
  struct CloseRequest {
    std::uint64_t code;
    std::vector<std::uint8_t> reason;
  };
  std::mutex close_request_mutex_;            // a leaf, taken under the engine lock if at all
  std::optional<CloseRequest> close_request_;  // guarded by close_request_mutex_
  std::atomic<bool> close_pending_{false};     // a request waits for the engine

  async::WakerList state_wakers_;
  async::WakerList datagram_wakers_;
  async::WakerList incoming_wakers_;
  async::WakerList capacity_wakers_;
};

}  // namespace nq::transport
