#pragma once
// The client connections of the HTTP server between requests. One thread watches every connection
// that is not being served: it reads each request head under a deadline and a size limit, collects
// the rest of a body that has not all come yet, keeps idle kept-alive connections without holding a
// thread for them, writes what is left of answers whose client has not made room for them yet, and
// closes what must close. A connection whose head is complete goes to a serving thread, which hands
// it back when the answer is out, when it finds the body still coming, or when the answer must wait
// for its client (the thread waits for neither). Only server.cpp and its stream use this header.

#include <chrono>
#include <atomic>
#include <optional>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace norva::httpserver {

struct ConnectionLimits {
  // A request head must be complete this long after the server starts reading it.
  std::chrono::milliseconds read_header_timeout{5000};
  // The largest request head (request line and every header line); a larger one is answered 431.
  std::size_t max_header_bytes = 64u << 10;
  // Open connections kept at most; past it the address holding the most connections gives one up
  // (see MakeRoomLocked), so an address holding few keeps its own, idle or not.
  std::size_t max_connections = 4096;
  // A request with a body must come at this rate at least: head and body within
  // read_header_timeout of the request's start and one second more for every min_body_rate bytes of
  // body (0: no bound on the whole; each wait for more is bounded by read_header_timeout anyway).
  std::size_t min_body_rate = 0;
  // A connection closing after an answer reads and drops at most this much more of what the client
  // still sends (and no more than what is left of a body whose length it declared), so the client
  // reads the answer instead of a reset. The drain ends when nothing came for linger_timeout, when
  // it falls below min_body_rate (counted as for a request, from linger_timeout), and after
  // linger_most in all.
  std::size_t linger_bytes = 4u << 20;
  std::chrono::milliseconds linger_timeout{2000};
  std::chrono::milliseconds linger_most{30000};
  // Bytes held at once of the requests whose body is being collected, head included, across every
  // connection; a request whose next bytes do not fit is answered 429 with Retry-After and closed.
  std::size_t max_pending_body_bytes = 256u << 20;
  // Connections of one peer address being served at once (their requests being answered or waiting
  // for a serving thread, streams included; a body being collected holds no thread and does not
  // count); 0: no bound. A request of a peer already at the bound, when it is to go to a thread, is
  // answered 429 with Retry-After by the hub's thread, and the connection closes.
  std::size_t max_served_per_peer = 0;
  // The serving threads, and how many of them only an address with fewer than reserve_share
  // connections served may take: once every other thread is taken, an address already served that
  // much is refused (429) instead of taking the last ones, so the addresses sending a few requests,
  // the terminals, are served beside any number of busy ones. 0: no reserve.
  std::size_t serving_threads = 0;
  std::size_t reserved_threads = 0;
  std::size_t reserve_share = 1;
  // Unfinished request heads and bodies being collected of one peer address at once (0: no bound);
  // past it the address's oldest unfinished request is closed (one whose body is being collected is
  // answered 429 with Retry-After first). When connections run short, the
  // connections of the address holding the most are closed first, so a device holding many never
  // pushes out another's connection, new or kept alive.
  std::size_t max_unfinished_per_peer = 0;
  // A client that takes nothing of what waits for it for this long is gone: its connection is reset.
  std::chrono::milliseconds answer_stall_timeout{60000};
  // Bytes of answers held at once across every connection whose client has not made room for them
  // yet (written by the hub as the socket takes them, without a thread); past it, the serving thread
  // writes the rest of its answer itself.
  std::size_t max_held_answer_bytes = 64u << 20;
};

// One accepted connection and the bytes read from it that no request has consumed yet.
struct Connection {
  int fd = -1;
  std::uint64_t id = 0;
  std::string buffer;
  // How much of the buffer has been searched for the end of the head without finding it.
  std::size_t scanned = 0;
  // When a complete head is at the front of the buffer: its size, the blank line included.
  std::size_t head_size = 0;
  std::string remote_ip;
  int remote_port = -1;
  std::string local_ip;
  int local_port = -1;
  // When the request being read began: its head's time and its body's rate are counted from here.
  std::chrono::steady_clock::time_point request_start{};
  // The request's "100 Continue" went out before its body was collected: it is not sent twice.
  bool continue_sent = false;
  // Bytes of the request's body (and head, while it was collected) counted against
  // max_pending_body_bytes: held from collection until the request has been answered, so the bound
  // covers the body while the handler decodes it too.
  std::size_t held_body_bytes = 0;
  // While served: its address's count of connections parked after an answer (see Parked), which
  // the serving thread changes without the hub's lock; null for a connection without an address.
  std::atomic<std::size_t>* parked_of_peer = nullptr;
  bool parked = false;
  // The end of the answers written while the socket had no room for them, the hub sends them; and
  // how much of the bound on held answer bytes they take.
  std::string unsent;
  std::size_t held_answer_bytes = 0;
  // How the client reads, kept across its answers (see TakenEnough): the size of the last answer;
  // the largest window it offered (it offers less by what it holds unread); how far ahead of what
  // it reads it is served.
  std::size_t last_answer = 0;
  std::uint32_t peak_window = 0;
  std::size_t ahead = 0;
  // The kernel looks after the client while the hub waits for it (see ConnectionHub::Deliver).
  bool probed = false;
};

// What is left to come of a body is not known (chunked, or no body read at all).
inline constexpr std::size_t kUnknownLength = std::numeric_limits<std::size_t>::max();

// Where the buffer stands: a complete head at the front (head_size set), a head past the limit, or
// not (yet) a complete head.
enum class HeadState { kComplete, kTooLarge, kPartial };
HeadState FindHead(Connection& conn, std::size_t max_header_bytes);

// The answer to a request head past the limit, sent by whoever finds it.
std::string_view HeaderTooLargeAnswer();
// The answer to a request of a peer that has max_served_per_peer connections served already, and to
// a request the server has no room for while its body is still coming (429, Retry-After).
std::string_view PeerBusyAnswer();
// That answer's JSON body and its Retry-After value, for the refusals written through the library.
std::string_view PeerBusyBody();
std::string_view PeerBusyRetryAfter();
// The answer to a request whose body did not come in its time (408).
std::string_view RequestTimeoutAnswer();
// When the socket is closed, what is still unsent is dropped and the client reset, so the kernel
// holds none of it for a client that may never read.
void ResetOnClose(int fd);
// Bytes written to the socket that have not left it yet: its peer's window holds them back.
std::size_t NotSent(int fd);
// Bytes written to the socket that its peer has not acknowledged yet, sent or not.
std::size_t Unacknowledged(int fd);
// A client pipelining requests is served only a little ahead of what it reads: its next request
// waits while more than its last answer and kAnswersAhead bytes more wait unread, or once it was
// served that many bytes of answers back to back. Each time its window shows it read what waited,
// it may be served twice as far ahead, up to kMostAhead, so a client reading its answers as they
// come is seldom held.
inline constexpr std::size_t kAnswersAhead = 2u << 10;
inline constexpr std::size_t kMostAhead = 256u << 10;

// Whether the client has taken enough of the answers sent to it for its next request to be served,
// served_ahead bytes of answers to its pipelined requests having gone out since it was dispatched.
// A client that never reads is served only a few answers ahead, however much its own buffer would
// take in.
bool TakenEnough(Connection& conn, std::size_t served_ahead);
// While the hub waits for the client to read, the kernel asks it every second for the window it
// offers (a client's kernel tells of room it made by reading only once much of its buffer is
// free); off again before the connection is served.
void ProbeWindow(Connection& conn, bool on, std::chrono::milliseconds limit);

// Tells a client that takes nothing of what was sent to it from one that takes it slowly. A client
// reading a little at a time keeps its window shut until much of its buffer is free, so nothing may
// be acknowledged for many seconds while it reads; its kernel answers the probes of the shut window
// all the while, and so does the kernel of a client that never reads. What counts is what the
// client takes: the bytes it acknowledges and its window opening, looked at over the whole limit,
// which is counted from the last time either moved.
class TakeWatch {
 public:
  TakeWatch(int fd, std::chrono::milliseconds limit);
  // False once the client has taken nothing for the limit.
  bool Taking();
  // Until when the client may go on taking nothing.
  std::chrono::steady_clock::time_point deadline() const { return last_ + limit_; }
  // Of the bytes written to the socket, those its client has not read yet, as of the last look:
  // those not acknowledged, and those it holds unread, by which the window it offers fell below the
  // largest it offered on the connection (peak_window, kept by the caller across answers). Without
  // the kernel's window, the bytes not acknowledged.
  std::size_t Untaken(std::uint32_t& peak_window) const;
  // The same, looked at now.
  static std::size_t UntakenNow(int fd, std::uint32_t& peak_window);
  // Where the window the client offered ended at the last look, counted in the bytes of the
  // connection: it moves on as the client reads, and as its kernel gives it more room (0 when the
  // kernel does not tell).
  std::uint64_t edge() const { return seen_.info ? seen_.acked + seen_.window : 0; }
  // The window the client offered at the last look (0 when the kernel does not tell).
  std::uint32_t window() const { return seen_.window; }
  // Bytes written that the client had not acknowledged yet, at the last look.
  std::size_t InFlight() const { return seen_.waiting; }

 private:
  struct Progress {
    std::uint64_t acked = 0;   // bytes acknowledged in all
    std::uint32_t window = 0;  // the window the client offers
    std::size_t waiting = 0;   // bytes not acknowledged
    bool info = false;         // the kernel told acknowledged bytes and window
  };
  static Progress Look(int fd);
  static std::size_t Untaken(const Progress& seen, std::uint32_t& peak_window);

  // Less than this taken since the last time it took counts as nothing.
  static constexpr std::size_t kTakenAtLeast = 256;

  const int fd_;
  const std::chrono::milliseconds limit_;
  Progress seen_;
  // At the last time it took, the bytes acknowledged; since then, the smallest window it offered
  // and the most bytes waiting.
  Progress low_;
  std::chrono::steady_clock::time_point last_;
};

class ConnectionHub {
 public:
  // Receives each connection whose head is complete (and again when a body it gave back with
  // AwaitBody has all come); the receiver serves it and gives it back with Return, AwaitBody, Linger
  // or Close.
  using Dispatch = std::function<void(std::unique_ptr<Connection>)>;

  ConnectionHub(ConnectionLimits limits, Dispatch dispatch);
  ~ConnectionHub();
  ConnectionHub(const ConnectionHub&) = delete;
  ConnectionHub& operator=(const ConnectionHub&) = delete;

  const ConnectionLimits& limits() const { return limits_; }

  // A connection just accepted: its head is read from now on.
  void Adopt(int fd);
  // A served connection kept alive: idle when nothing of the next request has come, else its head
  // is read on. Closed instead once the hub is stopping.
  void Return(std::unique_ptr<Connection> conn);
  // A served connection whose request head has been read (it stays at the front of the buffer) and
  // whose body has not all come: the hub reads on until the buffer holds whole bytes, then
  // dispatches it again, without a thread meanwhile. The request's time is counted on from its start
  // and at min_body_rate; when it passes, the hub answers 408 and the connection closes.
  void AwaitBody(std::unique_ptr<Connection> conn, std::size_t whole);
  // A served connection whose answer is out and which must close: no more is sent, what the client
  // still sends is read and dropped (within the limits, and at most expected bytes: what is left of
  // a body of a declared length), then it is closed.
  void Linger(std::unique_ptr<Connection> conn, std::size_t expected = kUnknownLength);
  // What follows an answer once its client has taken it (see Deliver).
  enum class After { kNext, kClose, kLinger };
  // A served connection whose answer waits for its client: conn->unsent is still to be written,
  // or, with the next request in the buffer, the client holds more of the answers unread than
  // TakenEnough allows. The hub writes the rest as the socket takes it and waits for the client
  // without a thread, resetting the connection once it takes nothing for answer_stall_timeout. Then,
  // as the answer asked: kNext serves the next request (or reads its head on, or keeps the
  // connection idle), kClose closes it as CloseAnswered does, kLinger drains it as Linger does, at
  // most expected bytes.
  void Deliver(std::unique_ptr<Connection> conn, After after, std::size_t expected = kUnknownLength);
  // A serving thread found the socket full: the answer's next n bytes are held for the hub to write
  // (counted on conn until they are sent), when the bound on held answer bytes leaves room; false
  // otherwise.
  bool HoldAnswer(Connection& conn, std::size_t n);
  // The serving thread wrote what it held itself: its bytes are held no more.
  void ReleaseAnswer(Connection& conn);
  // Closes a served connection at once; what it still had to send is dropped and the client reset.
  void Close(std::unique_ptr<Connection> conn);
  // Closes a served connection whose last answer is all written, as its request asked: what the
  // client has not taken yet of it, the kernel still delivers.
  void CloseAnswered(std::unique_ptr<Connection> conn);

  // A serving thread reads a body itself: the connection's held body bytes grow to total, when the
  // bound on body bytes held across every connection leaves room; false otherwise.
  bool HoldBody(Connection& conn, std::size_t total);
  // The request is answered: its body bytes are held no more. True when a burst of body bytes has
  // ended (held bytes fell back to none after many) and nobody gave the freed memory back to the
  // system yet: the caller does, once the request is gone.
  bool ReleaseBody(Connection& conn);
  // A serving thread waits a moment after an answer for the client's next request (it gives the
  // thread up as soon as others need it): meanwhile the connection is not counted as served, neither
  // for its peer nor for the reserve. Takes no lock, so requests on other connections never wait for
  // the hub's thread here; the connection is unparked before it is given back.
  void Parked(Connection& conn, bool parked);

  // From now on nothing is dispatched: connections not being served are closed at once, served ones
  // when they are given back.
  void Stop();
  // Shuts down the sockets of the connections being served, so their blocked reads and writes
  // return; the connections are closed when they are given back.
  void ShutdownServed();
  // Waits until no connection is open (none served, none lingering).
  void WaitEmpty();
  // Ends the hub's thread: nothing is read or dispatched any more. Given-back connections are
  // still taken; every descriptor left is closed when the hub goes.
  void End();

 private:
  enum class State { kHead, kBody, kIdle, kServed, kLinger, kDeliver };
  using Clock = std::chrono::steady_clock;
  struct Entry {
    int fd = -1;
    State state = State::kHead;
    std::unique_ptr<Connection> conn;  // null while served
    Clock::time_point deadline{};      // kHead, kBody, kLinger, kDeliver
    Clock::time_point idle_since{};    // kIdle
    Clock::time_point since{};         // kLinger: the drain's start; kDeliver: the wait's start
    Clock::time_point last{};          // kBody, kLinger: the last bytes read
    std::size_t want = 0;              // kBody: the buffer holds the whole request at this size
    std::size_t pending = 0;           // kBody: bytes buffered, counted in pending_body_bytes_
    std::size_t linger_left = 0;       // kLinger
    std::size_t drained = 0;           // kLinger
    std::string peer;                  // the remote address, for the bound per peer
    bool counted = false;              // counted among the peer's served connections
    Clock::time_point unfinished_since{};  // kHead, kBody: its place among the peer's unfinished
    After after = After::kNext;            // kDeliver: what follows the answer
    std::size_t sent = 0;                  // kDeliver: of conn->unsent, written
    std::size_t expected = 0;              // kDeliver: what the drain after it reads at most
    std::optional<TakeWatch> watch;        // kDeliver: what the client takes
    bool waiting_next = false;             // kDeliver: all written, the next request waits
    std::uint64_t edge_before = 0;         // kDeliver: the client's window's end when it began to
  };
  // What one peer address holds: its open connections, those served, its unfinished requests, idle
  // and lingering connections, each oldest first.
  struct Peer {
    std::size_t connections = 0;
    std::size_t served = 0;
    std::atomic<std::size_t> parked{0};  // of served: parked by their threads
    std::set<std::pair<Clock::time_point, std::uint64_t>> unfinished;
    std::set<std::pair<Clock::time_point, std::uint64_t>> idle;       // kIdle, longest idle first
    std::set<std::pair<Clock::time_point, std::uint64_t>> lingering;  // kLinger, oldest drain first
    std::size_t body_bytes = 0;  // of pending_body_bytes_
    std::size_t delivering = 0;  // kDeliver: answers waiting for their client, without a thread
  };

  void Loop();
  void WakeLocked();
  void WatchLocked(std::uint64_t id, Entry& entry, bool add);
  // Watches the entry's socket for the events given (epoll_ctl's op).
  void WatchForLocked(std::uint64_t id, Entry& entry, int op, std::uint32_t events);
  void SetStateLocked(std::uint64_t id, Entry& entry, State state, Clock::time_point now);
  void ReadHeadLocked(std::uint64_t id, Entry& entry, std::vector<std::unique_ptr<Connection>>& ready);
  void ReadBodyLocked(std::uint64_t id, Entry& entry, std::vector<std::unique_ptr<Connection>>& ready);
  void DrainLocked(std::uint64_t id, Entry& entry);
  // Writes what the socket takes of the answer held, then goes on as the answer asked once it is
  // all written and the client has taken enough; resets the connection once the client has taken
  // nothing for the stall time.
  void DeliverLocked(std::uint64_t id, Entry& entry, std::vector<std::unique_ptr<Connection>>& ready);
  void ReleaseAnswerLocked(Connection& conn);
  // Whether the client of an entry waiting to serve its next request (all of the answers before it
  // written) has read enough of them, as of the entry's last look.
  bool ReadEnoughLocked(Entry& entry, Clock::time_point now);
  void ContinueHeadLocked(std::uint64_t id, Entry& entry, Clock::time_point now,
                          std::vector<std::unique_ptr<Connection>>& ready);
  // The request is whole: to a serving thread, or refused at once when its peer is at its bound.
  void HandOverLocked(std::uint64_t id, Entry& entry, Clock::time_point now,
                      std::vector<std::unique_ptr<Connection>>& ready);
  // Sends the answer without waiting, then drains as Linger does.
  void RefuseLocked(std::uint64_t id, Entry& entry, std::string_view answer, Clock::time_point now,
                    std::size_t expected);
  void LingerLocked(std::uint64_t id, Entry& entry, Clock::time_point now, std::size_t expected);
  // A deadline passed: a body still coming is answered 408, anything else is closed.
  void ExpireLocked(std::uint64_t id, std::vector<std::unique_ptr<Connection>>& ready);
  // Closes the connection. One with bytes its client's window holds back is reset, so the kernel
  // keeps nothing for a client that may never read, unless answered: its last answer is all written
  // and the kernel delivers it.
  void CloseLocked(std::uint64_t id, bool answered = false);
  // Moves the entry's deadline in the order of deadlines.
  void RenewDeadlineLocked(std::uint64_t id, Entry& entry, Clock::time_point deadline);
  Clock::time_point BodyDeadline(const Entry& entry) const;
  Clock::time_point LingerDeadline(const Entry& entry) const;
  Clock::time_point DeliverDeadline(const Entry& entry, Clock::time_point now) const;
  // Counts the entry among its peer's served connections, or no more.
  void CountServedLocked(Entry& entry, bool served);
  // Whether the entry's peer has the most connections served that it may.
  bool PeerBusyLocked(const Entry& entry) const;
  // Whether the entry's peer has more connections served or waiting for their clients to take
  // their answers than max_served_per_peer.
  bool PeerCrowdedLocked(const Entry& entry) const;
  // Closes a connection not being served to make room for one more, of the address holding the most
  // connections: a lingering one of it, else its longest idle, else its oldest unfinished request.
  bool MakeRoomLocked();
  // Counts a connection of the address opened, or closed.
  void CountConnectionLocked(const std::string& peer, bool opened);
  // After the entry became unfinished: closes the oldest other unfinished requests of its peer
  // while the peer holds more than it may.
  void KeepPeerUnfinishedLocked(std::uint64_t id, const Entry& entry);
  void ReleaseBodyLocked(Connection& conn);
  // Whether n more body bytes of the peer fit: within the bound on all, and, in its last quarter,
  // only for an address holding little, so one address never takes the room of the others.
  bool BodyRoomLocked(const std::string& peer, std::size_t n) const;
  void AddBodyBytesLocked(const std::string& peer, std::size_t n);
  void SubBodyBytesLocked(const std::string& peer, std::size_t n);
  // Forgets a peer that holds nothing any more.
  void PrunePeerLocked(const std::string& peer);

  const ConnectionLimits limits_;
  const Dispatch dispatch_;
  std::mutex mu_;
  std::condition_variable emptied_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  bool stopping_ = false;
  bool ended_ = false;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;  // kHead, kBody, kLinger, kDeliver
  std::unordered_map<std::string, Peer> peers_;
  // The addresses by the connections they hold, the most last (the key points at peers_'s own).
  std::set<std::pair<std::size_t, const std::string*>> holding_;
  std::size_t served_total_ = 0;  // connections counted among their peers' served ones
  std::atomic<std::size_t> parked_total_{0};  // of served_total_: parked by their threads
  std::size_t pending_body_bytes_ = 0;
  std::size_t held_answer_bytes_ = 0;
  // The turns of clients whose window shows no reading, one every kTurnSpacing across all of
  // them: the next turn to give.
  static constexpr std::chrono::milliseconds kTurnSpacing{2};
  Clock::time_point next_turn_{};
  std::size_t body_bytes_peak_ = 0;    // the most held at once since the last burst ended
  std::size_t body_bytes_passed_ = 0;  // all held since the last burst ended
  std::atomic<bool> trim_due_{false};  // a burst of body bytes ended: freed memory is to go back
  std::thread thread_;
};

}  // namespace norva::httpserver
