#pragma once
// For tests that talk to an HTTP server on 127.0.0.1 the way a misbehaving client would: plain
// sockets, bytes sent as the test chooses, answers read with a bound on every wait.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace norva::testing {

// Raises this process's soft limit of open descriptors to its hard limit (tests that open
// thousands of sockets); gives the soft limit now in force.
std::size_t RaiseDescriptorLimit();

// A blocking connection to 127.0.0.1:port; -1 when it fails. A receive_buffer above 0 sets the
// socket's receive buffer before it connects (the system rounds it up to its least), so an answer
// longer than a few KiB waits in the server for its client.
int DialLoopback(int port, int receive_buffer = 0);
// The same from the source address given (any of 127.0.0.0/8 reaches 127.0.0.1; empty: the
// system's choice): the server sees another peer.
int DialLoopbackFrom(int port, const std::string& source_ip, int receive_buffer = 0);
// Sends all the bytes; false when the connection refuses them.
bool SendAll(int fd, std::string_view data);
// Reads one answer (its head and, when it has a Content-Length, that much body), waiting at most
// timeout in all; what came when the connection ends or the time is up.
std::string ReadAnswer(int fd, std::chrono::milliseconds timeout);
// Reads until what was received holds the part (true) or the time is up or the connection ends.
bool ReadUntilContains(int fd, std::string_view part, std::chrono::milliseconds timeout, std::string& received);
// Segments carrying data the connection has received so far, as the kernel counts them; -1 when
// it does not tell. Shows in how many pieces a peer sent what it sent.
long DataSegmentsIn(int fd);
// Reads until the server closes the connection (true) or the time is up (false).
bool ReadUntilClosed(int fd, std::chrono::milliseconds timeout, std::string* received = nullptr);
// GET path on a fresh connection; the whole answer, or empty when none came within the timeout.
std::string GetOnce(int port, std::string_view path, std::chrono::milliseconds timeout);

// Many connections, each sending a request head one byte per interval from a single thread, so
// thousands can run at once. Run returns when every connection is closed by the server or the
// time is up.
class TricklingClients {
 public:
  TricklingClients(int port, std::size_t count);
  ~TricklingClients();
  TricklingClients(const TricklingClients&) = delete;
  TricklingClients& operator=(const TricklingClients&) = delete;

  void Run(std::chrono::milliseconds interval, std::chrono::milliseconds limit);

  std::size_t connected() const;
  // Of the connections: how many the server closed, the longest time from connecting to being
  // closed, and how many received any byte of an answer.
  std::size_t closed() const;
  std::chrono::milliseconds longest_life() const;
  std::size_t answered() const;

 private:
  struct Client {
    int fd = -1;
    std::chrono::steady_clock::time_point opened;
    std::chrono::steady_clock::duration life{};
    std::size_t sent = 0;
    bool closed = false;
    bool answered = false;
  };
  std::vector<Client> clients_;
};

// Many connections from one source address, each sending a whole request head at once and then its
// body one byte per interval, all from a single thread. Run returns when the server has closed every
// connection or the time is up; with reopen, a connection the server closes is opened again at once
// (its head sent anew) until the time is up, as a hostile device would.
class SlowBodyClients {
 public:
  SlowBodyClients(int port, std::size_t count, const std::string& source_ip, std::string head);
  ~SlowBodyClients();
  SlowBodyClients(const SlowBodyClients&) = delete;
  SlowBodyClients& operator=(const SlowBodyClients&) = delete;

  void Run(std::chrono::milliseconds interval, std::chrono::milliseconds limit, bool reopen = false);

  std::size_t connected() const { return clients_.size(); }
  // Connections opened again after the server closed them (Run with reopen).
  std::size_t reopened() const { return reopened_; }
  std::size_t closed() const;
  std::chrono::milliseconds longest_life() const;
  // The status code of each connection's answer ("408"), "" for one that got none: how many of each.
  std::map<std::string, std::size_t> statuses() const;
  // The first answer received with that status code, whole as far as it came; empty when none.
  std::string answer_with(const std::string& status) const;

 private:
  struct Client {
    int fd = -1;
    std::chrono::steady_clock::time_point opened;
    std::chrono::steady_clock::duration life{};
    bool closed = false;
    std::string received;
  };
  int port_ = 0;
  std::string source_ip_;
  std::string head_;
  std::size_t reopened_ = 0;
  std::vector<Client> clients_;
};

}  // namespace norva::testing
