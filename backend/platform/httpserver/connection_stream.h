#pragma once
// The HTTP library's view of one served connection: the request head the hub has already read,
// then the body from the buffer and the socket, never more of it than the request is allowed. Only
// server.cpp uses this header: it brings in the HTTP library.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include <httplib.h>

#include "backend/platform/httpserver/connections.h"

namespace norva::httpserver {

// The serving threads waiting for bytes of a request body, across every connection: at most max at
// once, so bodies still coming never take the threads of requests that have arrived whole.
class BodyWaits {
 public:
  explicit BodyWaits(std::size_t max) : max_(max) {}
  // Takes a place; false when max threads are waiting already.
  bool TryAcquire();
  void Release();
  std::size_t waiting() const { return count_.load(); }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> count_{0};
};

class ConnectionStream final : public httplib::Stream {
 public:
  // read_timeout bounds each wait for more of a body, and the whole request: head and body must
  // have come within read_timeout of the request's start (conn.request_start) and one second more
  // for every min_body_rate bytes of body read (0: no bound on the whole). A read that must wait for
  // the socket takes a place among the body waits first (held until the request ends); without one
  // it fails as busy. What the socket has no room for is held for the hub to write (conn.unsent);
  // only a streamed answer's write waits for room itself, and fails once the socket has taken
  // nothing of what waits in it for stall_timeout. Every wait ends when stop_fd becomes readable
  // (the server stops).
  ConnectionStream(Connection& conn, std::chrono::milliseconds read_timeout, std::size_t min_body_rate,
                   std::chrono::milliseconds stall_timeout, BodyWaits& waits, ConnectionHub& hub, int stop_fd);
  ~ConnectionStream();
  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;

  // A request begins; its complete head (conn.head_size bytes) is at the front of the buffer. Until
  // AllowBody, nothing past the head can be read.
  void BeginRequest();
  // After the head, at most bytes may be read. Past them a read finds the end of the body, or, with
  // over_is_error, fails and marks the body as over its limit.
  void AllowBody(std::size_t bytes, bool over_is_error);
  // The request is done: what it consumed leaves the buffer, the rest (the next request) stays.
  void EndRequest();

  // Whether the body AllowBody allowed is all in the buffer, after taking in the rest when the socket
  // has already received all of it (without waiting); a rest not all received stays in the socket.
  bool BodyArrived();
  // The request is put off until its body has come: what is answered for it is not sent.
  void PutOff();
  // After a put-off request: the buffer is left whole (its head at the front) for the next try.
  void Rewind();
  // When the body AllowBody allowed is all in the buffer and nothing of it was read yet: moves it
  // into out (the buffer itself when nothing follows it) and counts it as read; false otherwise.
  bool TakeBody(std::string& out);
  // Body bytes the request has read.
  std::size_t body_bytes() const { return body_bytes_; }
  // Sends what write holds back of the answer: the head of an answer is held until the bytes that
  // follow it, so a short answer leaves in one send (one segment, one wake-up of the client) instead
  // of two. Called once the answer is complete and before anything waits for the client (a
  // stream's body); false when the bytes could not be sent.
  bool Flush();
  // The answer is streamed: its writes wait for room on this thread, as its body runs on it.
  void KeepThread() { keep_thread_ = true; }

  // A read failed: time-out, connection error or end of the connection inside a request.
  bool failed() const { return failed_; }
  // The read failed because the request took longer than it may (a failed read too).
  bool timed_out() const { return timed_out_; }
  // The body went past what AllowBody allowed with over_is_error.
  bool over_limit() const { return over_limit_; }
  // The read failed because it would have waited while max body waits were waiting already.
  bool busy() const { return busy_; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return conn_.fd; }

 private:
  // Reads more from the socket into the buffer: false on time-out, error or end of the connection.
  bool Fill();
  // How long the next wait for more of the request may last; zero or less once its time is up.
  std::chrono::milliseconds WaitAllowed() const;
  void ReleaseWait();
  // Sends the bytes of the answer, or holds what the socket has no room for for the hub (see
  // Connection::unsent); false once the client is gone.
  bool Send(const char* ptr, std::size_t size);
  // Writes what is held of the connection's answers, as far as the socket takes them (with wait,
  // until all are written: a streamed answer); false once the client is gone.
  bool WriteHeld(bool wait);

  Connection& conn_;
  const std::chrono::milliseconds read_timeout_;
  const std::size_t min_body_rate_;
  const std::chrono::milliseconds stall_timeout_;
  BodyWaits& waits_;
  ConnectionHub& hub_;
  const int stop_fd_;
  bool keep_thread_ = false;    // a streamed answer: it never leaves writes to the hub
  bool waiting_ = false;       // holds a place among the body waits
  bool put_off_ = false;       // writes are dropped
  bool skip_continue_ = false;  // the "100 Continue" went out on an earlier try
  std::size_t body_bytes_ = 0;  // of the body, read so far
  std::size_t pos_ = 0;        // consumed part of the buffer
  std::size_t head_left_ = 0;  // head bytes not yet read
  std::size_t body_left_ = 0;  // body bytes the request may still read
  bool over_is_error_ = false;
  bool over_limit_ = false;
  bool failed_ = false;
  bool timed_out_ = false;
  bool busy_ = false;
  bool hold_head_ = false;  // the next answer head written is held (see Flush)
  std::string held_;        // written, not yet sent
};

}  // namespace norva::httpserver
