#pragma once
// The plain HTTP/1.1 listener of the back-end over the HTTP library: bind, serve, drain within a
// bound, and close every connection when the bound passes. The connections themselves are held by
// this layer (connections.h): the library parses requests and writes answers. Handlers see the library's types only in
// the .cpp files that install them (see handler.h).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace norva::httpserver {

struct ServerOptions {
  // A request head must be complete within this time of the server starting to read it (on a new
  // connection, of its start); a connection still without one is closed. Idle kept-alive
  // connections have no limit. Each wait for more of a request body is bounded by it too.
  std::chrono::seconds read_header_timeout{5};
  // A client whose socket takes nothing of the answers waiting for it for this long is gone: its
  // connection is reset and what waits for it dropped. Counted from the last byte its socket took,
  // however long the answer takes in all. A client's kernel may take nothing on the wire while its
  // reader empties a full receive buffer (128 KiB by default): three minutes let a reader of 1 KB/s
  // or more keep its answer.
  std::chrono::milliseconds answer_stall_timeout{180000};
  // The whole request, head and body, must have come within read_header_timeout of its start and one
  // second more for every min_body_rate bytes of body (0: no bound on the whole): a body trickled
  // below the rate is answered 408 with the JSON error envelope and the connection closes. 16 KiB/s
  // is far below what any terminal on a poor Wi-Fi link sends.
  std::size_t min_body_rate = 16u << 10;
  // A request head (request line and header lines) above this size is answered 431.
  std::size_t max_header_bytes = 64u << 10;
  // Request bodies above this size, however they are sent (with a length, in chunks, compressed),
  // are refused with 413 and the JSON error envelope.
  std::size_t max_body_bytes = 4u << 20;
  // Open connections kept at most (fewer when the descriptor limit the process has leaves less room:
  // an eighth of it, at least 64, stays for the rest of the process). A new one past it closes a
  // connection of the address holding the most: one of its lingering, else its longest idle, else
  // its answer waiting longest for its client, else a request waiting for its address's share of
  // held answer bytes, else its oldest unfinished request. No address gives one up for a newcomer
  // of an address that would then hold as many (the newcomer's own address does, else the newcomer
  // is refused), so an address holding few keeps its connections, idle or not.
  std::size_t max_connections = 4096;
  // Serving threads: kept ready, and the most the pool grows to with demand. A connection holds a
  // thread only while one of its requests is served (and up to 50 ms after its answer, for the
  // client's next request, while no other connection waits for a thread), a streamed answer for as
  // long as it lasts; idle connections, unfinished request heads and bodies with a length that have
  // not all come hold none (such a body is collected without a thread, and its request goes to one
  // once it is whole), nor do answers waiting for their socket to take them (see
  // max_held_answer_bytes) and pipelined requests waiting for the answers before them to be out.
  // Requests waiting for a thread are taken address by address: one of every address that has one
  // before a second of any, and a connection with its next request already sent gives its thread to
  // those waiting after each answer.
  std::size_t ready_threads = 8;
  std::size_t max_threads = 512;
  // Connections of one peer address served at once (a request being answered or waiting for a
  // thread, a stream), so that one address cannot hold every serving thread; 0: no bound. Past it, a
  // request is answered 429 with Retry-After without taking a thread, and its connection closes.
  // Idle connections, unfinished heads and bodies being collected hold no thread and do not count.
  std::size_t max_served_per_peer = 256;
  // Of max_threads, the last ones that only an address with few connections served (a sixteenth of
  // these, at least one) may take: once the others are taken, a busier address is answered 429, so
  // the terminals are served beside any number of busy addresses. At most a quarter of max_threads
  // (reduced when it is more); 0, or no bound per address (max_served_per_peer 0): no reserve.
  std::size_t reserved_threads = 128;
  // Unfinished request heads and bodies being collected of one address at once (at most a quarter of
  // the connections the server keeps); past it the address's oldest unfinished request is closed, one
  // whose body is being collected answered 429 with Retry-After first.
  std::size_t max_unfinished_per_peer = 256;
  // Streamed answers open at once. Kept below max_threads (reduced when it is not), so streams can
  // never take every thread from ordinary requests.
  std::size_t max_streams = 256;
  // Serving threads waiting at once for more of a request body they read themselves (a chunked
  // body), across all addresses; past it such a body is answered 429 with Retry-After and its
  // connection closes, so bodies still coming never take the threads of requests that have come
  // whole. Kept below max_threads (reduced when it is not).
  std::size_t max_body_waits = 128;
  // Bytes of request bodies held at once across all connections, from their collection until their
  // request is answered (the handler's decoding included); the body goes to the handler in the
  // buffer it was collected in, not copied. A request whose next bytes do not fit is answered 429
  // with Retry-After and closed. The last quarter is kept for addresses holding at most a
  // thirty-second of it, so one address cannot take the room of the others.
  std::size_t max_pending_body_bytes = 256u << 20;
  // Bytes of answers held at once across all connections because their sockets had no room for
  // them: the serving thread leaves the rest of such an answer to the connection hub, which writes
  // it as the socket takes it, without a thread (a streamed answer keeps its thread). A serving
  // thread never waits for a client. Past max_held_answer_bytes_per_peer held for one address, its
  // next requests wait in the hub until its clients have taken enough; past max_held_answer_bytes in
  // all, the address holding the most gives up its answer waiting longest (reset).
  std::size_t max_held_answer_bytes = 64u << 20;
  std::size_t max_held_answer_bytes_per_peer = 8u << 20;
};

// A host and port split from a listen address such as ":8080", "127.0.0.1:0" or "[::1]:8080". An
// empty host means every interface.
struct ListenAddress {
  std::string host;
  int port = 0;
};
Result<ListenAddress> ParseListenAddress(std::string_view addr);

// The request is the server's own, handed to the handler alone for the time of the call: a handler
// may move its body out (nothing of the server reads it after the body has been read).
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Every request goes to the handler.
  void SetHandler(Handler handler);
  // Binds a TCP listener; returns the address actually bound ("host:port", the chosen port when 0).
  Result<std::string> Bind(std::string_view addr);
  // Serves connections until Shutdown or Close; returns an error only when serving fails.
  Status Serve();
  // Stops accepting and waits up to the bound for requests in progress; when the bound passes, drops
  // every connection and returns an error.
  Status Shutdown(std::chrono::nanoseconds bound);
  // Drops every connection at once.
  void Close();

  struct Impl;  // opaque outside server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- Streamed answers ------------------------------------------------------------------------------

// The sending end of a streamed answer.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends the bytes at once as one chunk; false once the connection is gone.
  virtual bool Write(std::string_view data) = 0;
};

// The body of a streamed answer. It runs on the connection's thread after the status and headers
// have gone out, and the answer ends when it returns. ctx ends when the client goes away or the
// server stops (Shutdown and Close), so a body that waits on ctx never outlives the drain.
using StreamBody = std::function<void(const Context& ctx, StreamWriter& out)>;

// StartStream refuses: not called from a handler of a serving Server, or the server is stopping.
inline constexpr ErrorKind kErrStreamingUnavailable{"streaming is not available"};
// StartStream refuses: max_streams answers are streaming already.
inline constexpr ErrorKind kErrTooManyStreams{"too many open streams"};

// Whether this thread is running a handler of a Server, so StartStream can succeed.
bool StreamingAvailable();
// Turns the answer being built by the handler on this thread into a stream with the status and
// headers already set on res (200 when none was set) and the content type given; the body runs once
// the handler has returned. On refusal nothing changes and the handler answers as it likes.
Status StartStream(const httplib::Request& req, httplib::Response& res, std::string_view content_type,
                   StreamBody body);

// Writes the JSON error envelope for a status the error model has no kind for (413).
void WriteEnvelope(httplib::Response& res, int status, std::string_view code, std::string_view message_key,
                   std::string_view correlation_id);

}  // namespace norva::httpserver
