#pragma once
// The client connections of the HTTP server between requests. One thread watches every connection
// that is not being served: it reads each request head under a deadline and a size limit, keeps
// idle kept-alive connections without holding a thread for them, and closes what must close. A
// connection whose head is complete goes to a serving thread, which hands it back when the answer
// is out. Only server.cpp and its stream use this header.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  // Open connections kept at most; past it the longest idle ones are closed first.
  std::size_t max_connections = 4096;
  // A connection closing after an answer reads and drops at most this much more of what the client
  // still sends, for at most linger_timeout, so the client reads the answer instead of a reset.
  std::size_t linger_bytes = 4u << 20;
  std::chrono::milliseconds linger_timeout{2000};
  // Connections of one peer address being served at once (their requests being answered or waiting
  // for a serving thread, streams included); 0: no bound. A complete request head of a peer already
  // at the bound is answered 429 with Retry-After by the hub's thread, and the connection closes.
  std::size_t max_served_per_peer = 0;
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
};

// Where the buffer stands: a complete head at the front (head_size set), a head past the limit, or
// not (yet) a complete head.
enum class HeadState { kComplete, kTooLarge, kPartial };
HeadState FindHead(Connection& conn, std::size_t max_header_bytes);

// The answer to a request head past the limit, sent by whoever finds it.
std::string_view HeaderTooLargeAnswer();
// The answer to a request of a peer that has max_served_per_peer connections served already.
std::string_view PeerBusyAnswer();

class ConnectionHub {
 public:
  // Receives each connection whose head is complete; the receiver serves it and gives it back
  // with Return, Linger or Close.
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
  // A served connection whose answer is out and which must close: no more is sent, what the client
  // still sends is read and dropped (within the limits), then it is closed.
  void Linger(std::unique_ptr<Connection> conn);
  // Closes a served connection at once.
  void Close(std::unique_ptr<Connection> conn);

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
  enum class State { kHead, kIdle, kServed, kLinger };
  using Clock = std::chrono::steady_clock;
  struct Entry {
    int fd = -1;
    State state = State::kHead;
    std::unique_ptr<Connection> conn;  // null while served
    Clock::time_point deadline{};      // kHead, kLinger
    Clock::time_point idle_since{};    // kIdle
    std::size_t linger_left = 0;       // kLinger
    std::string peer;                  // the remote address, for the bound per peer
    bool counted = false;              // counted among the peer's served connections
  };

  void Loop();
  void WakeLocked();
  void WatchLocked(std::uint64_t id, Entry& entry, bool add);
  void SetStateLocked(std::uint64_t id, Entry& entry, State state, Clock::time_point now);
  void ReadHeadLocked(std::uint64_t id, Entry& entry, std::vector<std::unique_ptr<Connection>>& ready);
  void DrainLocked(std::uint64_t id, Entry& entry);
  void ContinueHeadLocked(std::uint64_t id, Entry& entry, Clock::time_point now,
                          std::vector<std::unique_ptr<Connection>>& ready);
  void LingerLocked(std::uint64_t id, Entry& entry, Clock::time_point now);
  void CloseLocked(std::uint64_t id);
  // Counts the entry among its peer's served connections, or no more.
  void CountServedLocked(Entry& entry, bool served);
  // Whether the entry's peer has the most connections served that it may.
  bool PeerBusyLocked(const Entry& entry) const;
  // Closes connections not being served, longest idle first, until there is room for one more.
  bool MakeRoomLocked();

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
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;  // kHead and kLinger
  std::set<std::pair<Clock::time_point, std::uint64_t>> idle_;       // kIdle, longest idle first
  std::unordered_map<std::string, std::size_t> served_by_peer_;
  std::thread thread_;
};

}  // namespace norva::httpserver
