#pragma once
// The client connections of the HTTP server between requests. One thread watches every connection
// that is not being served: it reads each request head under a deadline and a size limit, collects
// the rest of a body that has not all come yet, keeps idle kept-alive connections without holding a
// thread for them, writes what is left of answers the socket had no room for, and closes what must
// close. A connection whose head is complete goes to a serving thread, which hands it back when the
// answer is out (what the socket did not take stays with the connection for the hub to write), or
// when it finds the body still coming. A serving thread never waits for a client, only a streamed
// answer keeps its thread. Only server.cpp and its stream use this header.
//
// Each connection is in exactly one state (Phase below); every state that holds something a bound
// counts (a descriptor, body bytes, answer bytes, a place among an address's unfinished requests)
// is on a list of its address, from which that bound can give it up.

#include <atomic>
#include <chrono>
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
#include <variant>
#include <vector>

namespace norva::httpserver {

// Every bound of the front door: what it counts, its total, the share of one address, and what gives
// up when it runs out. At each bound the address holding the most gives up first, whatever state its
// connections are in, so a device holding many never pushes out a terminal holding few.
struct ConnectionLimits {
  // A request head must be complete this long after the server starts reading it.
  std::chrono::milliseconds read_header_timeout{5000};
  // The largest request head (request line and every header line); a larger one is answered 431.
  std::size_t max_header_bytes = 64u << 10;

  // Open connections. Total: max_connections; no share (an address may hold many while there is
  // room). At the bound, the address holding the most connections gives one up: one lingering, else
  // its longest idle, else its answer waiting longest for its client (reset), else a request waiting
  // for its address's share of answer bytes, else its oldest unfinished request. Only its
  // connections being served are passed over (their threads give them back within a request's time).
  // An address never gives one up for a newcomer of an address that would then hold as many: the
  // newcomer's own address does, else the newcomer is refused. So an address holding one (a
  // terminal's kept-alive connection) keeps it.
  std::size_t max_connections = 4096;

  // Unfinished requests (heads being read, bodies being collected). Share: max_unfinished_per_peer
  // (0: none); past it the address's oldest unfinished request gives up (closed; one whose body is
  // being collected is answered 429 with Retry-After first). At the connection bound they are the
  // last to give up.
  std::size_t max_unfinished_per_peer = 0;

  // Body bytes held, head included, from collection until the request is answered; a body of a
  // declared length is held whole from the start of its collection. Total: max_pending_body_bytes;
  // its last quarter is only for an address holding at most a thirty-second of it. A request that
  // does not fit is answered 429 with Retry-After and closed.
  std::size_t max_pending_body_bytes = 256u << 20;
  // A request with a body must come at this rate at least: head and body within
  // read_header_timeout of the request's start and one second more for every min_body_rate bytes of
  // body (0: no bound on the whole; each wait for more is bounded by read_header_timeout anyway).
  std::size_t min_body_rate = 0;

  // Answer bytes the socket has not taken yet, held for the hub to write. Total:
  // max_held_answer_bytes; past it, the address holding the most gives up its answer waiting
  // longest for its client (reset), and a serving thread of that address that would hold more
  // gives up its own connection. Share: max_held_answer_bytes_per_peer; past it, the address's next
  // requests wait in the hub until its held bytes fall below the share again. A serving thread never
  // waits for a client: what the socket does not take is always held.
  std::size_t max_held_answer_bytes = 64u << 20;
  std::size_t max_held_answer_bytes_per_peer = 8u << 20;
  // One connection's own bytes not taken by its socket: past answer_high_mark its next request is not
  // served (nor more of it read) until they fall to answer_low_mark, whatever its client's window
  // shows; a pipelined request is served as soon as the answer before it is out.
  std::size_t answer_high_mark = 64u << 10;
  std::size_t answer_low_mark = 16u << 10;
  // A client whose socket takes nothing of what waits for it for this long is gone: its connection is
  // reset. Counted from the last byte the socket took.
  std::chrono::milliseconds answer_stall_timeout{180000};

  // Serving threads. Total: serving_threads; share: max_served_per_peer connections of one address
  // served at once (their requests being answered or waiting for a thread, streams included; 0: no
  // bound); past it the request is answered 429 with Retry-After by the hub's thread and the
  // connection closes. Of the total, reserved_threads only an address with fewer than reserve_share
  // connections served may take (0: no reserve). Waiting requests are taken address by address.
  std::size_t serving_threads = 0;
  std::size_t max_served_per_peer = 0;
  std::size_t reserved_threads = 0;
  std::size_t reserve_share = 1;

  // A connection closing after an answer reads and drops at most this much more of what the client
  // still sends (and no more than what is left of a body whose length it declared), so the client
  // reads the answer instead of a reset. The drain ends when nothing came for linger_timeout, when
  // it falls below min_body_rate (counted as for a request, from linger_timeout), after linger_most
  // in all, and at once when the server stops.
  std::size_t linger_bytes = 4u << 20;
  std::chrono::milliseconds linger_timeout{2000};
  std::chrono::milliseconds linger_most{30000};
  // An accepted socket's send buffer: small, so the kernel holds little for a client that does not
  // read, and what it does not take is counted in the bounds above.
  int send_buffer_bytes = 64u << 10;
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
  // Answer bytes written while the socket had no room for them, from unsent_from on; each is
  // counted in the bounds on held answer bytes until the socket takes it.
  std::string unsent;
  std::size_t unsent_from = 0;
  std::size_t Unsent() const { return unsent.size() - unsent_from; }
};

// What the socket has received that nobody has read yet.
std::size_t Available(int fd);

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
// Bytes written to the socket that its peer has not acknowledged yet, sent or not: when they fall,
// the socket took some.
std::size_t Unacknowledged(int fd);

class ConnectionHub {
 public:
  // Receives each connection whose head is complete (and again when a body it gave back with
  // AwaitBody has all come); the receiver serves it and gives it back with Return, AwaitBody,
  // Linger, Close or CloseAnswered.
  using Dispatch = std::function<void(std::unique_ptr<Connection>)>;

  ConnectionHub(ConnectionLimits limits, Dispatch dispatch);
  ~ConnectionHub();
  ConnectionHub(const ConnectionHub&) = delete;
  ConnectionHub& operator=(const ConnectionHub&) = delete;

  const ConnectionLimits& limits() const { return limits_; }

  // A connection just accepted: its head is read from now on.
  void Adopt(int fd);
  // A served connection kept alive. What the socket has not taken of its answers is written first;
  // then its next request is served when its head is whole, else it is idle or its head is read on.
  // Closed instead once the hub is stopping (reset when its client has not taken all its answer).
  void Return(std::unique_ptr<Connection> conn);
  // A served connection whose request head has been read (it stays at the front of the buffer) and
  // whose body has not all come: the hub reads on until the buffer holds whole bytes, then
  // dispatches it again, without a thread meanwhile. The request's time is counted on from its start
  // and at min_body_rate; when it passes, the hub answers 408 and the connection closes.
  void AwaitBody(std::unique_ptr<Connection> conn, std::size_t whole);
  // A served connection whose answer is written and which must close: what the socket has not taken
  // yet is written first, then no more is sent, what the client still sends is read and dropped
  // (within the limits, and at most expected bytes: what is left of a body of a declared length),
  // and it is closed.
  void Linger(std::unique_ptr<Connection> conn, std::size_t expected = kUnknownLength);
  // Closes a served connection at once; what it still had to send is dropped and the client reset.
  void Close(std::unique_ptr<Connection> conn);
  // Closes a served connection whose last answer is written, as its request asked: what the socket
  // has not taken yet is written first, and what the client has not read of it, the kernel delivers.
  void CloseAnswered(std::unique_ptr<Connection> conn);

  // A serving thread found the socket full: the answer's next n bytes are held for the hub to write,
  // counted on conn and its address. False only when the bound on all held bytes has no room even
  // after the addresses holding more gave up theirs: the connection gives up.
  bool HoldAnswer(Connection& conn, std::size_t n);
  // The socket took n of the held bytes of a served connection.
  void ReleaseAnswer(Connection& conn, std::size_t n);
  // Whether a served connection must stop serving for now: its own bytes not taken pass the high
  // mark, or its address holds more than its share.
  bool MustWait(const Connection& conn);

  // A serving thread reads a body itself: the connection's held body bytes grow to total, when the
  // bound on body bytes held across every connection leaves room; false otherwise.
  bool HoldBody(Connection& conn, std::size_t total);
  // The request is answered: its body bytes are held no more.
  void ReleaseBody(Connection& conn);
  // A serving thread waits a moment after an answer for the client's next request (it gives the
  // thread up as soon as others need it): meanwhile the connection is not counted as served, neither
  // for its peer nor for the reserve. Takes no lock, so requests on other connections never wait for
  // the hub's thread here. A connection given back parked is unparked by the hub under its lock, as
  // its served count goes: the address never looks served by it in between (a terminal's next
  // connection, opened as it closed this one, is not refused for it).
  void Parked(Connection& conn, bool parked);

  // From now on nothing is dispatched: connections not being served are closed at once (answers
  // waiting for their client reset, drains cut short), served ones when they are given back.
  void Stop();
  // Shuts down the sockets of the connections being served, so their blocked reads and writes
  // return; the connections are closed when they are given back.
  void ShutdownServed();
  // Waits until no connection is open (none served, none lingering).
  void WaitEmpty();
  // Ends the hub's thread: nothing is read or dispatched any more. Given-back connections are
  // still taken; every descriptor left is closed when the hub goes.
  void End();

  // Whether the memory bodies took is to go back to the system now (see allocator.h): a burst of
  // bodies ended, and the last time it went back was long enough ago. At most one caller is told.
  bool TrimDue();

 private:
  using Clock = std::chrono::steady_clock;
  using Order = std::set<std::pair<Clock::time_point, std::uint64_t>>;

  // The states of a connection, each with the fields it needs.
  // Its request head being read (since: when it began, its place among the unfinished).
  struct Reading {
    Clock::time_point since;
  };
  // Its body being collected until the buffer holds want bytes (the whole request, head included).
  // The buffer is given all of them when the collection begins and pending (want) is counted as
  // body bytes from then on: a body that comes in pieces is one allocation of its request's size,
  // not a growing series of smaller ones whose freed blocks split the heaps' free space (a burst of
  // bodies would then take about twice what it holds), and the bound on body bytes bounds what the
  // heaps give the bodies, not only what came of them.
  struct Collecting {
    Clock::time_point since;
    Clock::time_point last;  // the last bytes read
    std::size_t want = 0;
    std::size_t pending = 0;
  };
  // On a serving thread, or waiting for one.
  struct Served {};
  // The socket has not taken all of its answers: the hub writes them, then goes on as after says.
  enum class After { kNext, kClose, kLinger };
  struct Delivering {
    Clock::time_point since;
    Clock::time_point last_taken;  // the socket last took bytes
    std::size_t queued = 0;        // bytes in the socket not acknowledged, at the last look
    After after = After::kNext;
    std::size_t expected = 0;      // kLinger: what the drain reads at most
  };
  // Its whole request waits for its address's held answer bytes to fall below the share.
  struct Waiting {
    Clock::time_point since;
  };
  // Kept alive between requests.
  struct Idle {
    Clock::time_point since;
  };
  // Its answer out, what the client still sends read and dropped until the drain's bounds.
  struct Lingering {
    Clock::time_point since;
    Clock::time_point last;
    std::size_t left = 0;
    std::size_t drained = 0;
  };
  using Phase = std::variant<Reading, Collecting, Served, Delivering, Waiting, Idle, Lingering>;

  struct Entry {
    int fd = -1;
    std::string peer;                  // the remote address, for the bounds per address
    std::unique_ptr<Connection> conn;  // null while served and once lingering
    Phase phase = Served{};
    Clock::time_point deadline = Clock::time_point::max();  // in deadlines_ unless max
    bool counted = false;              // counted among the peer's served connections
  };
  // What one address holds, each list oldest first.
  struct Peer {
    std::size_t connections = 0;
    std::size_t served = 0;
    std::atomic<std::size_t> parked{0};  // of served: parked by their threads
    Order unfinished;                    // Reading, Collecting
    Order idle;                          // Idle
    Order lingering;                     // Lingering
    Order delivering;                    // Delivering
    Order waiting;                       // Waiting
    std::size_t body_bytes = 0;          // of pending_body_bytes_
    std::size_t answer_bytes = 0;        // of held_answer_bytes_
  };

  void Loop();
  void WakeLocked();
  // Watches the entry's socket for the events given (0: none).
  void WatchLocked(std::uint64_t id, Entry& entry, std::uint32_t events);
  // Moves the entry into the phase: out of the old one's list, deadline and counts, into the new one's.
  void EnterLocked(std::uint64_t id, Entry& entry, Phase phase, Clock::time_point now);
  Order* ListOf(Peer& peer, const Phase& phase);
  void SetDeadlineLocked(std::uint64_t id, Entry& entry, Clock::time_point deadline);

  // A served connection given back: its unsent bytes first, then as after says.
  void GiveBackLocked(std::unique_ptr<Connection> conn, After after, std::size_t expected,
                      std::vector<std::unique_ptr<Connection>>& ready);
  // The connection's held answer bytes are written by the hub as its socket takes them, then it goes
  // on as after says.
  void DeliverHeldLocked(std::uint64_t id, Entry& entry, After after, std::size_t expected, Clock::time_point now);
  void ReadHeadLocked(std::uint64_t id, Entry& entry, std::vector<std::unique_ptr<Connection>>& ready);
  void ReadBodyLocked(std::uint64_t id, Entry& entry, std::vector<std::unique_ptr<Connection>>& ready);
  void DrainLocked(std::uint64_t id, Entry& entry);
  // Writes what the socket takes of the answers held; goes on as the answer asked once they are at
  // the low mark (all of them, unless a next request is whole); resets the connection once the socket
  // has taken nothing for the stall time.
  void DeliverLocked(std::uint64_t id, Entry& entry, std::vector<std::unique_ptr<Connection>>& ready);
  // What follows once an answer is out, for a connection kept alive.
  void NextLocked(std::uint64_t id, Entry& entry, Clock::time_point now,
                  std::vector<std::unique_ptr<Connection>>& ready);
  void ContinueHeadLocked(std::uint64_t id, Entry& entry, Clock::time_point now,
                          std::vector<std::unique_ptr<Connection>>& ready);
  // The request is whole: to a serving thread, to wait for its address's share, or refused at once
  // when its peer is at its bound.
  void HandOverLocked(std::uint64_t id, Entry& entry, Clock::time_point now,
                      std::vector<std::unique_ptr<Connection>>& ready);
  // The requests waiting for the address's share, while it has room.
  void ResumeWaitingLocked(const std::string& peer, std::vector<std::unique_ptr<Connection>>& ready);
  // Sends the answer without waiting, then drains as Linger does.
  void RefuseLocked(std::uint64_t id, Entry& entry, std::string_view answer, Clock::time_point now,
                    std::size_t expected);
  void LingerLocked(std::uint64_t id, Entry& entry, Clock::time_point now, std::size_t expected);
  // A deadline passed: a body still coming is answered 408, an answer is looked at, anything else
  // is closed.
  void ExpireLocked(std::uint64_t id, std::vector<std::unique_ptr<Connection>>& ready);
  // Closes the connection. One with bytes its client's window holds back is reset, so the kernel
  // keeps nothing for a client that may never read, unless answered: its last answer is all written
  // and the kernel delivers it.
  void CloseLocked(std::uint64_t id, bool answered = false);
  Clock::time_point BodyDeadline(const Entry& entry, const Collecting& body) const;
  Clock::time_point LingerDeadline(const Lingering& linger) const;
  Clock::time_point DeliverDeadline(const Delivering& delivering, Clock::time_point now) const;
  // Counts the entry among its peer's served connections, or no more.
  void CountServedLocked(Entry& entry, bool served);
  // Whether the entry's peer has the most connections served that it may.
  bool PeerBusyLocked(const Entry& entry) const;
  // Whether the address holds more answer bytes than its share.
  bool OverShareLocked(const std::string& peer) const;
  // Gives up a connection not being served, of the address holding the most connections, for a new
  // one of the newcomer's address.
  bool MakeRoomLocked(const std::string& newcomer);
  // Counts a connection of the address opened, or closed.
  void CountConnectionLocked(const std::string& peer, bool opened);
  // After the entry became unfinished: gives up the oldest other unfinished requests of its peer
  // while the peer holds more than it may.
  void KeepPeerUnfinishedLocked(std::uint64_t id, const Entry& entry);
  void ReleaseBodyLocked(Connection& conn);
  // Whether n more body bytes of the peer fit: within the bound on all, and, in its last quarter,
  // only for an address holding little, so one address never takes the room of the others.
  bool BodyRoomLocked(const std::string& peer, std::size_t n) const;
  void AddBodyBytesLocked(const std::string& peer, std::size_t n);
  void SubBodyBytesLocked(const std::string& peer, std::size_t n);
  void AddAnswerBytesLocked(const std::string& peer, std::size_t n);
  void SubAnswerBytesLocked(const std::string& peer, std::size_t n);
  // Drops what the connection holds of the answer bytes.
  void DropAnswerLocked(Connection& conn);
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
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
  std::unordered_map<std::string, Peer> peers_;
  // The addresses by the connections they hold, and by the answer bytes they hold, the most last
  // (the key points at peers_'s own).
  std::set<std::pair<std::size_t, const std::string*>> holding_;
  std::set<std::pair<std::size_t, const std::string*>> holding_answers_;
  // Addresses whose held answer bytes fell below their share while requests of theirs waited.
  std::set<std::string> resumable_;
  // What is left of a drain when the server stops.
  static constexpr std::chrono::milliseconds kStopLinger{500};
  std::size_t served_total_ = 0;  // connections counted among their peers' served ones
  std::atomic<std::size_t> parked_total_{0};  // of served_total_: parked by their threads
  std::size_t pending_body_bytes_ = 0;
  std::size_t held_answer_bytes_ = 0;
  std::atomic<std::size_t> over_share_{0};  // addresses holding more answer bytes than their share
  // Bursts of bodies: held bytes falling back to none after many large bodies. The memory goes back
  // at the end of one, at most once every kTrimSpacing (a later end within it is served at its end).
  static constexpr std::chrono::milliseconds kTrimSpacing{2000};
  std::size_t body_bytes_peak_ = 0;    // the most held at once since the last burst ended
  std::size_t body_bytes_passed_ = 0;  // all held since the last burst ended
  bool burst_ended_ = false;           // a burst ended since the memory last went back
  Clock::time_point last_trim_{};
  std::atomic<bool> trim_due_{false};
  std::thread thread_;
};

}  // namespace norva::httpserver
