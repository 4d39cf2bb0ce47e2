/*
 * Exercises the server over real loopback sockets with three kinds of client: a grpc++ channel, an
 * nghttp2 session and frames written by hand. Running owns a server and the thread that serves it.
 * Handlers run on the server's I/O threads and pass calls, messages and end flags to the test
 * thread through a Box, whose waits have a limit; the test then answers the held calls and checks
 * what its client received. What a handler captures by reference is declared before Running, so
 * that it outlives the serving threads. The nghttp2 client moves bytes only while the test drives
 * it.
 */
#include "internal/platform/grpcserver/grpcserver.h"
#include "tests/support/late_threads.h"
#include "tests/support/process_usage.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hollowmark::platform::grpcserver {
namespace {

using namespace std::chrono_literals;

// A value handed from a server thread to the test, waited for with a limit.
template <typename T>
class Box {
 public:
  // Several server threads may fill one Box; values queue in the order they were put, and each
  // Take removes one.
  void Put(T v) {
    std::lock_guard lock(mu_);
    values_.push_back(std::move(v));
    cv_.notify_all();
  }
  // Looks without taking, so that a RunUntil can wait for it and the value is still there for the
  // Take that follows.
  bool Ready() {
    std::lock_guard lock(mu_);
    return !values_.empty();
  }
  // Waits until a value is there, and gives nullopt once `limit` has passed without one. The
  // predicate is tested before any waiting, so a value put earlier is found at once, and a limit
  // of zero just polls.
  std::optional<T> Take(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return !values_.empty(); })) return std::nullopt;
    T v = std::move(values_.front());
    values_.erase(values_.begin());
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> values_;
};

using Later = hollowmark::testing::LateThreads;

// For state that changes on a server thread with nothing to signal it: looks every 2 ms. The
// condition is tested before the clock, so one that holds already succeeds whatever the limit.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The slice copies the bytes, so the buffer may outlive `s`. An empty string still makes a buffer
// with one empty slice, which is a request message of length zero and not a missing one.
grpc::ByteBuffer ToBuffer(std::string_view s) {
  grpc::Slice slice(s.data(), s.size());
  return grpc::ByteBuffer(&slice, 1);
}

// A message may come in several slices, which are joined in order. A buffer that was never filled,
// like the answer of a failed call, cannot be dumped and gives an empty string.
std::string ToString(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!b.Dump(&slices).ok()) return out;
  for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// grpc++ stays initialised for the whole binary: its clean-up after the last
// channel of a test can wait seconds for its timer threads.
class GrpcOnce : public ::testing::Environment {
 public:
  // Takes a reference on the library that is not given back, so the count cannot fall to zero when
  // a test drops its last channel.
  void SetUp() override { grpc_init(); }
};
// The variable exists for its initialiser, which registers the environment before main runs the
// tests. gtest owns the object from then on and deletes it.
const auto* const grpc_once = ::testing::AddGlobalTestEnvironment(new GrpcOnce);

// A server on 127.0.0.1 with a free port, served from a thread of its own,
// and a grpc++ channel to it.
class Running {
 public:
  // The order matters: handlers are registered and the socket is bound before the thread starts,
  // so Port() already gives the real port when the channel is made. A client that connects before
  // Serve accepts simply waits in the listen queue.
  explicit Running(const std::function<void(Server&)>& setup, Options o = {}) {
    if (o.host.empty()) o.host = "127.0.0.1";
    if (o.threads == 0) o.threads = 2;
    // An IPv6 address holds colons itself and needs brackets before the port: "::1" becomes
    // "[::1]".
    target_ = o.host.find(':') == std::string::npos ? o.host : "[" + o.host + "]";
    server_ = std::make_unique<Server>(o);
    setup(*server_);
    auto r = server_->Listen();
    // Only noted, not fatal: gtest's ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    thread_ = std::thread([this] {
      server_->Serve();
      // Set once Serve has returned, so that Served() can wait for it with a limit, which joining
      // the thread could not do.
      served_.set_value();
    });
    channel_ = NewChannel();
    stub_ = std::make_unique<grpc::GenericStub>(channel_);
  }
  // The thread uses server_ until Serve returns, so it is joined before the members go. After a
  // finished Shutdown the Stop returns at once, the server being marked as stopping already;
  // during one it cuts the calls still open.
  ~Running() {
    server_->Stop();
    thread_.join();
  }

  // A receive limit of -1 lifts grpc++'s own, so that the size of an answer is bounded by the
  // server alone. The user agent is set because CallSeesMethodMetadataAndPeer looks for it in the
  // metadata.
  std::shared_ptr<grpc::Channel> NewChannel() const {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetString(GRPC_ARG_PRIMARY_USER_AGENT_STRING, "hm-test/1.0");
    return grpc::CreateCustomChannel(fmt::format("{}:{}", target_, server_->Port()), grpc::InsecureChannelCredentials(),
                                     args);
  }
  Server& server() { return *server_; }
  grpc::GenericStub& stub() { return *stub_; }
  // True once Serve has returned, waiting at most `limit`.
  bool Served(std::chrono::milliseconds limit) { return served_future_.wait_for(limit) == std::future_status::ready; }

 private:
  std::string target_;
  std::unique_ptr<Server> server_;
  std::promise<void> served_;
  // Made from served_, so it has to stay declared after it.
  std::future<void> served_future_ = served_.get_future();
  std::thread thread_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::GenericStub> stub_;
};

struct Answer {
  grpc::Status status;
  std::string body;
};

// Blocks the test thread until the callback has run on one of gRPC's threads. The call refers to
// `in`, `out` and `done`, which are locals here, so the function must not return earlier; only a
// deadline set on `ctx` limits the wait.
Answer CallUnary(grpc::GenericStub& stub, const std::string& method, std::string_view request,
                 grpc::ClientContext* ctx) {
  grpc::ByteBuffer in = ToBuffer(request), out;
  std::promise<grpc::Status> done;
  stub.UnaryCall(ctx, method, grpc::StubOptions(), &in, &out, [&done](grpc::Status s) { done.set_value(s); });
  grpc::Status status = done.get_future().get();
  return {status, ToString(out)};
}

// A ClientContext is good for one call, hence a fresh one here.
Answer CallUnary(grpc::GenericStub& stub, const std::string& method, std::string_view request) {
  grpc::ClientContext ctx;
  return CallUnary(stub, method, request, &ctx);
}

// A streaming call of raw messages, one operation at a time.
class RawStream {
 public:
  RawStream(grpc::GenericStub& stub, const std::string& method, grpc::ClientContext* ctx)
      : call_(stub.PrepareCall(ctx, method, &cq_)) {
    // Each operation has `this` as its tag and is waited for before the next one starts. The queue
    // therefore holds one event at most, and Wait needs no look at the tag.
    call_->StartCall(this);
    Wait();
  }
  // The call goes before its queue, and a completion queue has to be shut down and drained before
  // it is destroyed; Next gives false once nothing is left in it.
  ~RawStream() {
    call_.reset();
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }
  // True means that the transport has taken the message, not that the server has it; a test that
  // needs the latter waits for the handler's Box. False when the call has already broken.
  bool Write(std::string_view m) {
    grpc::ByteBuffer b = ToBuffer(m);
    call_->Write(b, this);
    return Wait();
  }
  bool WritesDone() {
    call_->WritesDone(this);
    return Wait();
  }
  // nullopt means that no further message comes, be it that the server ended the call or that it
  // broke; Finish() then tells which.
  std::optional<std::string> Read() {
    grpc::ByteBuffer b;
    call_->Read(&b, this);
    if (!Wait()) return std::nullopt;
    return ToString(b);
  }
  grpc::Status Finish() {
    grpc::Status s;
    call_->Finish(&s, this);
    Wait();
    return s;
  }

 private:
  // Waits without a limit for the one operation in flight. `ok` starts as false, so a queue that
  // has been shut down reads as a failure.
  bool Wait() {
    void* tag;
    bool ok = false;
    cq_.Next(&tag, &ok);
    return ok;
  }
  // Declared before call_, whose initialiser uses it.
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
};

// A socket connected to 127.0.0.1:port; -1 when it cannot be.
int ConnectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection on its own, so success here does not mean that the server
  // has accepted it. The descriptor test relies on this.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  close(fd);
  return -1;
}

// A bare HTTP/2 client on nghttp2, for what a grpc++ client neither sends
// nor shows: the frames of an answer, odd requests, resets, GOAWAY.
class H2Client {
 public:
  // One header block of an answer. A normal answer has two, the response headers and the trailers;
  // a trailers-only one has a single block with `end_stream` set. A name that comes twice in a
  // block keeps its last value.
  struct Block {
    std::map<std::string, std::string> fields;
    bool end_stream = false;
  };
  // Serves both directions, in separate objects: those in streams_ gather what the server sent,
  // those in bodies_ hold a request body that nghttp2 has yet to read.
  struct Stream {
    std::vector<Block> blocks;
    std::string data;
    std::optional<uint32_t> reset;  // RST_STREAM's code
    bool closed = false;
    // The request body, sent `chunk` bytes a DATA frame; ends the stream
    // unless `keep_open`.
    std::string body;
    std::size_t sent = 0;
    // Small values cut a message anywhere, even inside its five-byte prefix.
    std::size_t chunk = 16384;
    bool keep_open = false;
  };

  struct GoAway {
    int32_t last_stream_id;
    uint32_t code;
  };

  // `settings` go in the client's first SETTINGS frame.
  explicit H2Client(uint16_t port, std::vector<nghttp2_settings_entry> settings = {}) {
    // When the connect fails fd_ is -1 and connected() says so; the session is built all the same,
    // so that the destructor has one to delete.
    fd_ = ConnectLoopback(port);
    connected_ = fd_ >= 0;
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    // nghttp2 runs the callbacks inside its send and receive calls, thus on the test's own thread,
    // and streams_ needs no lock. Each header block begins with this one, which makes the Block
    // that the header callback then fills through blocks.back().
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
      static_cast<H2Client*>(u)->streams_[f->hd.stream_id].blocks.emplace_back();
      return 0;
    });
    nghttp2_session_callbacks_set_on_header_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n,
                                                            size_t nl, const uint8_t* v, size_t vl, uint8_t, void* u) {
      auto& blocks = static_cast<H2Client*>(u)->streams_[f->hd.stream_id].blocks;
      blocks.back().fields[std::string(reinterpret_cast<const char*>(n), nl)] =
          std::string(reinterpret_cast<const char*>(v), vl);
      return 0;
    });
    // Runs after all fields of a HEADERS frame have been handed over, so blocks.back() is the
    // block this frame carried. An END_STREAM on a DATA frame is not recorded; the tests look for
    // it on the trailers.
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
      auto* self = static_cast<H2Client*>(u);
      if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        self->streams_[f->hd.stream_id].blocks.back().end_stream = true;
      }
      if (f->hd.type == NGHTTP2_RST_STREAM) self->streams_[f->hd.stream_id].reset = f->rst_stream.error_code;
      if (f->hd.type == NGHTTP2_GOAWAY) self->goaways_.push_back({f->goaway.last_stream_id, f->goaway.error_code});
      return 0;
    });
    // Chunks are joined as they come, message prefixes included, so `data` is compared with the
    // output of Framed() rather than with bare text.
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t l, void* u) {
          static_cast<H2Client*>(u)->streams_[id].data.append(reinterpret_cast<const char*>(d), l);
          return 0;
        });
    // A stream closes when both sides have ended it or when either side has reset it; `reset`
    // tells whether the server did the latter.
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, [](nghttp2_session*, int32_t id, uint32_t, void* u) {
      static_cast<H2Client*>(u)->streams_[id].closed = true;
      return 0;
    });
    nghttp2_option* option;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, 1 << 20);  // for blocks past the server's limit
    nghttp2_session_client_new2(&session_, cb, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cb);
    // Queued only, behind the connection preface that nghttp2 puts first; nothing is on the wire
    // until Send or RunUntil.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }
  // nghttp2 holds pointers into bodies_, which is a member and so goes only after this body has
  // deleted the session.
  ~H2Client() {
    nghttp2_session_del(session_);
    if (fd_ >= 0) close(fd_);
  }

  // Opens a stream: a gRPC POST to `path` with `extra` fields (replacing the
  // usual ones of the same name) and `body` as its DATA.
  int32_t Open(const std::string& path, std::vector<std::pair<std::string, std::string>> extra, std::string body,
               std::size_t chunk = 16384, bool keep_open = false) {
    // Pseudo-headers have to come first in HTTP/2. A field from `extra` that replaces one of these
    // keeps its place, and the others are appended, so the order stays valid as long as `extra`
    // brings no new pseudo-header.
    std::vector<std::pair<std::string, std::string>> fields = {{":method", "POST"},
                                                               {":scheme", "http"},
                                                               {":path", path},
                                                               {":authority", "localhost"},
                                                               {"content-type", "application/grpc"},
                                                               {"te", "trailers"}};
    for (auto& [k, v] : extra) {
      auto it = std::find_if(fields.begin(), fields.end(), [&](auto& f) { return f.first == k; });
      if (it != fields.end())
        it->second = v;
      else
        fields.emplace_back(k, v);
    }
    // The array points into `fields`. Without the NO_COPY flags nghttp2 copies names and values
    // while the request is submitted, so both vectors may end with this function.
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    // nghttp2 reads the body after this function has returned, so its Stream lives on the heap and
    // is kept in bodies_; its address stays the same when that vector grows.
    auto pending = std::make_unique<Stream>();
    pending->body = std::move(body);
    pending->chunk = chunk;
    pending->keep_open = keep_open;
    nghttp2_data_provider provider{};
    provider.source.ptr = pending.get();
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source* src, void*) -> ssize_t {
      auto* s = static_cast<Stream*>(src->ptr);
      // At most `chunk` bytes a call, and so in a DATA frame: with a chunk of 4, a body of 10
      // bytes goes as 4, 4 and 2, and the last one reaches the end and sets EOF. An empty body
      // does so on its first call, with n = 0.
      std::size_t n = std::min({length, s->chunk, s->body.size() - s->sent});
      std::memcpy(buf, s->body.data() + s->sent, n);
      s->sent += n;
      if (s->sent == s->body.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        // EOF stops the reading, and this flag keeps it from ending the stream: to the server the
        // request then looks unfinished.
        if (s->keep_open) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
      return static_cast<ssize_t>(n);
    };
    // Only queues the request, yet the id is known at once. A client's streams have odd ids that
    // rise, so the first is 1 and the second 3.
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    bodies_.push_back(std::move(pending));
    return id;
  }

  // Exchanges frames until `done` holds, the connection closes, or `limit` passes.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const uint8_t* out;
      ssize_t n;
      // Each call gives one piece, until nothing is queued or flow control holds back the rest.
      while ((n = nghttp2_session_mem_send(session_, &out)) > 0) {
        // MSG_NOSIGNAL makes a write to a closed connection fail instead of killing the test
        // binary with SIGPIPE. A short write would leave half a frame on the wire, so it counts as
        // the end as well.
        if (send(fd_, out, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) eof_ = true;
      }
      // Once the connection has ended the answer is whatever `done` says, so a wait for eof()
      // itself succeeds and a wait for more frames fails.
      if (eof_ || done()) return done();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // Waits 50 ms at a time at most, because `done` may depend on a server thread, as
      // held.Ready() does, and then turn true without a frame arriving.
      if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50))) <= 0) continue;
      uint8_t buf[65536];
      ssize_t got = recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) {
        eof_ = true;
        return done();
      }
      // Runs the callbacks above. The acknowledgements that nghttp2 queues here go out in the next
      // round; if `done` holds by now, they wait for the next Send or RunUntil.
      if (nghttp2_session_mem_recv(session_, buf, static_cast<std::size_t>(got)) < 0) return false;
    }
    return true;
  }
  // Sends what is pending, reading nothing.
  void Send() {
    const uint8_t* out;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(session_, &out)) > 0) {
      if (send(fd_, out, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) eof_ = true;
    }
  }
  bool Closed(int32_t id) { return streams_[id].closed; }
  // As in Closed(), an id not heard of yet makes an empty Stream, so a stream that got no answer
  // may be looked at too: not closed, no blocks, no reset.
  Stream& operator[](int32_t id) { return streams_[id]; }
  bool connected() const { return connected_; }
  bool eof() const { return eof_; }
  const std::vector<GoAway>& goaways() const { return goaways_; }
  // Until the server's SETTINGS has been read this is nghttp2's initial value, so the tests ask
  // after an exchange.
  uint32_t RemoteSetting(nghttp2_settings_id id) const { return nghttp2_session_get_remote_settings(session_, id); }
  // Queues the RST_STREAM of a client that gives up on a call. It leaves `reset` unset, as that
  // notes only what the server sends.
  void Reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  nghttp2_session* session_ = nullptr;
  // A map, whose references stay good as streams are added: tests keep a reference to c[id] while
  // they go on.
  std::map<int32_t, Stream> streams_;
  std::vector<std::unique_ptr<Stream>> bodies_;
  std::vector<GoAway> goaways_;
};

// A client that writes its frames by hand, for what no client library
// sends: header blocks past the limits, HPACK references repeated many
// times. It reads the server's frames and decodes their header blocks.
class RawConn {
 public:
  struct Frame {
    uint8_t type;
    uint8_t flags;
    int32_t stream;
    std::string payload;
  };

  explicit RawConn(uint16_t port) {
    fd_ = ConnectLoopback(port);
    connected_ = fd_ >= 0;
    // One inflater for the whole connection: the server's header blocks share a dynamic table
    // across streams and decode properly only in the order they came.
    nghttp2_hd_inflate_new(&inflater_);
    // What HTTP/2 asks a client to send first: the fixed preface and a SETTINGS frame, here an
    // empty one that keeps the defaults.
    Send(std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) + Of(NGHTTP2_SETTINGS, 0, 0, ""));
  }
  ~RawConn() {
    nghttp2_hd_inflate_del(inflater_);
    if (fd_ >= 0) close(fd_);
  }

  // Nine bytes before the payload, numbers with the high byte first: three of length, one of type,
  // one of flags, four of stream id. A payload of 300 bytes starts 00 01 2C. The length is not
  // checked, so it has to stay below 2^24.
  static std::string Of(uint8_t type, uint8_t flags, int32_t stream, std::string_view payload) {
    std::string f;
    for (int shift : {16, 8, 0}) f.push_back(static_cast<char>(payload.size() >> shift));
    f.push_back(static_cast<char>(type));
    f.push_back(static_cast<char>(flags));
    for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>(stream >> shift));
    f.append(payload);
    return f;
  }
  // A header block as HEADERS and CONTINUATION frames of at most `chunk` bytes.
  static std::string HeaderFrames(int32_t stream, std::string_view block, bool end_stream, std::size_t chunk = 16384) {
    std::string out;
    std::size_t at = 0;
    // A do loop, so that an empty block still makes one frame. END_HEADERS goes on the frame that
    // reaches the end: 250 bytes in chunks of 100 make HEADERS with 100 and CONTINUATIONs with 100
    // and 50, the last one flagged.
    do {
      std::string_view part = block.substr(at, chunk);
      at += part.size();
      uint8_t flags = at >= block.size() ? NGHTTP2_FLAG_END_HEADERS : 0;
      // An empty `out` marks the first frame. END_STREAM belongs on HEADERS, even when
      // CONTINUATION frames follow.
      if (out.empty() && end_stream) flags |= NGHTTP2_FLAG_END_STREAM;
      out += Of(out.empty() ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION, flags, stream, part);
    } while (at < block.size());
    return out;
  }
  // HPACK pieces: an integer with an N-bit prefix, a literal field with a new
  // name (added to the dynamic table when `index`), a field by its index.
  static std::string Int(uint8_t first, int prefix_bits, std::size_t v) {
    // A value below 2^N - 1 fits into the prefix. A larger one fills the prefix with ones, and the
    // rest follows in groups of seven bits, lowest first, with the top bit set on all but the
    // last. Int(0, 7, 3000) has 127 in the prefix and 2873 left, which gives 7F B9 16.
    const std::size_t max = (1u << prefix_bits) - 1;
    std::string out;
    if (v < max) {
      out.push_back(static_cast<char>(first | v));
      return out;
    }
    out.push_back(static_cast<char>(first | max));
    for (v -= max; v >= 128; v >>= 7) out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
    out.push_back(static_cast<char>(v));
    return out;
  }
  // Index 0 in the first byte says that the name follows as text. 0x40 with six bits adds the
  // field to the dynamic table, 0x00 with four does not. The lengths leave their top bit clear,
  // which means text without Huffman coding.
  static std::string Literal(std::string_view name, std::string_view value, bool index = false) {
    return Int(index ? 0x40 : 0x00, index ? 6 : 4, 0) + Int(0, 7, name.size()) + std::string(name) +
           Int(0, 7, value.size()) + std::string(value);
  }
  // HPACK's static table ends at 61, so 62 is the newest entry of the dynamic one; Indexed(62) is
  // the single byte BE.
  static std::string Indexed(std::size_t i) { return Int(0x80, 7, i); }
  // The fields of a gRPC request to `path`.
  static std::string Request(std::string_view path) {
    // None of these goes into the dynamic table, so the first field that a test adds with `index`
    // is entry 62.
    return Literal(":method", "POST") + Literal(":scheme", "http") + Literal(":path", path) +
           Literal(":authority", "localhost") + Literal("content-type", "application/grpc") +
           Literal("te", "trailers");
  }

  // Goes on after a short write. An error ends it without a word, since a server may well close
  // while a test still sends; the tests judge by what they read.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads frames until `done` holds, the server closes, or `limit` passes.
  bool ReadUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      // An end of the connection is noted below and the loop comes round once more, so a wait for
      // eof() succeeds while any other unmet condition fails here.
      if (eof_) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // Waits for all the time left in one go, so `done` should depend on the frames read and not,
      // as with H2Client, on another thread.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t got = recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) {
        eof_ = true;
        continue;
      }
      in_.append(buf, static_cast<std::size_t>(got));
      Parse();
    }
    return true;
  }

  bool connected() const { return connected_; }
  bool eof() const { return eof_; }
  const std::vector<Frame>& frames() const { return frames_; }
  // The fields of the server's header blocks on `stream`, the last value of a name winning.
  std::map<std::string, std::string>& Fields(int32_t stream) { return fields_[stream]; }
  // The payload of RST_STREAM is its error code in four bytes; the first such frame on the stream
  // counts.
  std::optional<uint32_t> Reset(int32_t stream) const {
    for (const auto& f : frames_) {
      if (f.type == NGHTTP2_RST_STREAM && f.stream == stream && f.payload.size() == 4) return Word(f.payload, 0);
    }
    return std::nullopt;
  }
  // A GOAWAY starts with four bytes of last stream id, so the code is the word at 4. The first
  // GOAWAY received is the one that counts.
  std::optional<uint32_t> GoAwayCode() const {
    for (const auto& f : frames_) {
      if (f.type == NGHTTP2_GOAWAY && f.payload.size() >= 8) return Word(f.payload, 4);
    }
    return std::nullopt;
  }

 private:
  // Four bytes, high first, so `s` must reach to at + 4. The cast to uint8_t keeps a char above 7F
  // from spreading its sign over the bytes before it.
  static uint32_t Word(std::string_view s, std::size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
  }
  void Parse() {
    // A frame cut by the reads stays in in_ until it is whole: one with a length of 100 is taken
    // once 109 bytes are there. Several frames in one read are taken one after another.
    while (in_.size() >= 9) {
      std::size_t len = (std::size_t{static_cast<uint8_t>(in_[0])} << 16) |
                        (std::size_t{static_cast<uint8_t>(in_[1])} << 8) | static_cast<uint8_t>(in_[2]);
      if (in_.size() < 9 + len) return;
      // The top bit of the stream id is reserved and masked off.
      Frame f{static_cast<uint8_t>(in_[3]), static_cast<uint8_t>(in_[4]),
              static_cast<int32_t>(Word(in_, 5) & 0x7fffffff), in_.substr(9, len)};
      in_.erase(0, 9 + len);
      // Decoded whether or not a test asks for the fields: skipping a block would put the
      // inflater's table out of step with the server's.
      if (f.type == NGHTTP2_HEADERS || f.type == NGHTTP2_CONTINUATION) Inflate(f);
      // A SETTINGS frame has to be acknowledged, and the acknowledgement itself must not be, or it
      // would be answered in turn.
      if (f.type == NGHTTP2_SETTINGS && !(f.flags & NGHTTP2_FLAG_ACK)) Send(Of(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, ""));
      frames_.push_back(std::move(f));
    }
  }
  // Takes the whole payload as a piece of a header block, without stripping padding or priority
  // fields, so it can read only HEADERS frames that carry neither. The inflater keeps its state
  // between a HEADERS frame and its CONTINUATIONs.
  void Inflate(const Frame& f) {
    auto* data = reinterpret_cast<uint8_t*>(const_cast<char*>(f.payload.data()));
    std::size_t left = f.payload.size();
    const bool last = f.flags & NGHTTP2_FLAG_END_HEADERS;
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      // A call uses up some of the input and emits one field at most, hence the loop; `last` tells
      // the inflater that the block ends with this input.
      ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, data, left, last);
      if (used < 0) return;
      data += used;
      left -= static_cast<std::size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        fields_[f.stream][std::string(reinterpret_cast<char*>(nv.name), nv.namelen)] =
            std::string(reinterpret_cast<char*>(nv.value), nv.valuelen);
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        // Readies the inflater for the next block; its dynamic table is kept.
        nghttp2_hd_inflate_end_headers(inflater_);
        return;
      }
      // Nothing used and nothing emitted: this piece is done and the block goes on in a
      // CONTINUATION. Without this the loop would not end.
      if (used == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) return;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string in_;
  std::vector<Frame> frames_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::map<int32_t, std::map<std::string, std::string>> fields_;
};

// The gzip form of `text`.
std::string Gzip(std::string_view text) {
  z_stream zs{};
  // 16 added to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is the worst case, so the single deflate call with Z_FINISH has room to complete;
  // the string is then cut to the bytes written.
  std::string out(deflateBound(&zs, text.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The most memory this process has held since the last ResetPeakMemory
// (VmHWM, bytes); nullopt where the kernel does not tell.
std::optional<std::size_t> PeakMemory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label takes six characters; stoull skips the blanks after it and stops at the unit. The
    // kernel counts in kB, so 1234 there becomes 1,263,616 bytes.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}
bool ResetPeakMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  // Writing 5 here sets the peak back to what the process holds now. Without the flush a refused
  // write would show only when the file is closed, after good() had answered.
  clear << "5";
  clear.flush();
  return clear.good();
}

// The length-prefixed form of messages, as gRPC frames them.
std::string Framed(const std::vector<std::string>& messages, bool compressed = false) {
  std::string out;
  for (const auto& m : messages) {
    // A flag byte, then the length in four bytes with the high one first: "hi" becomes 00 00 00 00
    // 02 68 69. `compressed` sets just the flag; the messages are taken as they are, so a test can
    // also flag bytes that are not compressed at all.
    out.push_back(compressed ? 1 : 0);
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(m.size() >> shift));
    out += m;
  }
  return out;
}

const std::string kEcho = "/test.Svc/Echo";

void EchoOn(Server& s) {
  s.Unary(kEcho, [](std::shared_ptr<ServerCall> call, std::string request) { call->Reply(std::move(request)); });
}

TEST(GrpcServer, UnaryRoundTrip) {
  Running r(EchoOn);
  struct Case {
    const char* name;
    std::string request;
  };
  // The length is given because the first byte is NUL, at which the string would otherwise end.
  std::string binary("\0\x01\xff\x7f", 4);
  // The last case is exactly the default max_receive_message and has to pass;
  // TransportAnswersItself sends one byte more and is refused.
  const Case cases[] = {
      {"empty", ""},
      {"binary", binary},
      {"several DATA frames", std::string(100000, 'a')},
      {"the receive limit", std::string(4194304, 'z')},
  };
  for (const auto& c : cases) {
    Answer a = CallUnary(r.stub(), kEcho, c.request);
    EXPECT_TRUE(a.status.ok()) << c.name << ": " << a.status.error_message();
    EXPECT_EQ(a.body.size(), c.request.size()) << c.name;
    // Compared inside EXPECT_TRUE, so that a failure does not print megabytes; the sizes above
    // already say whether bytes are missing.
    EXPECT_TRUE(a.body == c.request) << c.name;
  }
}

TEST(GrpcServer, CallSeesMethodMetadataAndPeer) {
  struct Seen {
    std::string method, peer;
    std::multimap<std::string, std::string> metadata;
    bool deadline_none = false;
  };
  Box<Seen> seen;
  Running r([&](Server& s) {
    s.Unary("/test.Svc/Look", [&](std::shared_ptr<ServerCall> call, std::string) {
      // Copied into strings: method, peer and metadata are views, and the test reads them after
      // the call has ended.
      Seen v{std::string(call->Method()), std::string(call->Peer()), {}, false};
      for (const auto& [k, val] : call->ClientMetadata()) {
        v.metadata.emplace(std::string(k.data(), k.size()), std::string(val.data(), val.size()));
      }
      v.deadline_none = call->Deadline() == std::chrono::system_clock::time_point::max();
      seen.Put(std::move(v));
      call->Reply("");
    });
  });
  grpc::ClientContext ctx;
  // A NUL and an FF may travel only under a "-bin" key, whose value grpc++ sends as base64; the
  // server has to hand over the raw nine bytes.
  std::string blob("\0\xff\x10 bytes", 9);
  ctx.AddMetadata("x-plain", "plain value");
  ctx.AddMetadata("x-blob-bin", blob);
  ctx.AddMetadata("x-twice", "one");
  ctx.AddMetadata("x-twice", "two");
  ASSERT_TRUE(CallUnary(r.stub(), "/test.Svc/Look", "", &ctx).status.ok());
  auto v = seen.Take();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->method, "/test.Svc/Look");
  EXPECT_TRUE(v->peer.starts_with("ipv4:127.0.0.1:")) << v->peer;
  EXPECT_TRUE(v->deadline_none);
  // All values of one key. A multimap keeps equal keys in the order of insertion, so "one" before
  // "two" also checks that the server keeps the order of the fields.
  auto one = [&](const std::string& key) {
    auto range = v->metadata.equal_range(key);
    std::vector<std::string> out;
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
  };
  EXPECT_EQ(one("x-plain"), std::vector<std::string>{"plain value"});
  EXPECT_EQ(one("x-blob-bin"), std::vector<std::string>{blob});
  EXPECT_EQ(one("x-twice"), (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(one("user-agent").size(), 1u);
  // grpc++ adds words of its own to the user agent, so only the test's part is looked for.
  EXPECT_NE(one("user-agent")[0].find("hm-test/1.0"), std::string::npos) << one("user-agent")[0];
  for (const char* own : {"content-type", "te", "grpc-timeout", "grpc-encoding", "grpc-accept-encoding", ":path",
                          ":authority", ":method", ":scheme"}) {
    EXPECT_EQ(v->metadata.count(own), 0u) << own;
  }
}

TEST(GrpcServer, StatusReachesTheClient) {
  struct Case {
    const char* name;
    bool write_first;
    grpc::Status status;
  };
  const Case cases[] = {
      {"Russian text, trailers only", false, grpc::Status(grpc::StatusCode::NOT_FOUND, "Игра не найдена")},
      {"percent, tab and newline", false, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "100% bad\tline\nnext")},
      {"after a message", true, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "Нет прав: ведущий")},
      {"no text", false, grpc::Status(grpc::StatusCode::ABORTED, "")},
  };
  for (const auto& c : cases) {
    // A server for each case, since the handler reads the case's status through a reference.
    Running r([&](Server& s) {
      s.Unary("/test.Svc/Fail", [&](std::shared_ptr<ServerCall> call, std::string) {
        // A message first brings the response headers with it, so the status then comes in
        // separate trailers instead of a trailers-only answer.
        if (c.write_first) call->Write("partial");
        call->Finish(c.status);
        call->Reply("too late");  // after Finish: nothing
      });
    });
    Answer a = CallUnary(r.stub(), "/test.Svc/Fail", "");
    EXPECT_EQ(a.status.error_code(), c.status.error_code()) << c.name;
    // grpc++ undoes the percent-encoding, so Cyrillic, '%', tab and newline must all come back
    // byte for byte.
    EXPECT_EQ(a.status.error_message(), c.status.error_message()) << c.name;
  }
}

TEST(GrpcServer, TransportAnswersItself) {
  std::atomic<int> handled{0};
  Running r([&](Server& s) {
    s.Unary(kEcho, [&](std::shared_ptr<ServerCall> call, std::string request) {
      ++handled;
      call->Reply(std::move(request));
    });
  });
  Answer unknown = CallUnary(r.stub(), "/test.Svc/Missing", "x");
  EXPECT_EQ(unknown.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(unknown.status.error_message(), "");

  // One byte over the default limit; both numbers have to appear in the text.
  Answer big = CallUnary(r.stub(), kEcho, std::string(4194305, 'b'));
  EXPECT_EQ(big.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(big.status.error_message(), "Received message larger than max (4194305 vs. 4194304)");

  struct Case {
    const char* name;
    std::vector<std::string> messages;
    grpc::StatusCode code;
  };
  const Case counts[] = {
      {"no request message", {}, grpc::StatusCode::UNIMPLEMENTED},
      {"two request messages", {"a", "b"}, grpc::StatusCode::UNIMPLEMENTED},
      {"one, over a stream", {"a"}, grpc::StatusCode::OK},
  };
  for (const auto& c : counts) {
    grpc::ClientContext ctx;
    // A streaming client on a unary path: in this way grpc++ can send no request message, or two.
    // The server cannot tell it from a unary client when exactly one comes.
    RawStream call(r.stub(), kEcho, &ctx);
    for (const auto& m : c.messages) call.Write(m);
    call.WritesDone();
    // Takes what messages there are out of the way, so that Finish gets to the status.
    while (call.Read()) {
    }
    EXPECT_EQ(call.Finish().error_code(), c.code) << c.name;
  }
  // Of all the calls so far only "one, over a stream" had a known path, an allowed size and a
  // single message; the transport answered the others without the handler.
  EXPECT_EQ(handled.load(), 1);

  // The connection still serves after all of it.
  EXPECT_TRUE(CallUnary(r.stub(), kEcho, "after").status.ok());
}

// Metadata under the header list limit reaches the call; a call over it
// fails alone with RESOURCE_EXHAUSTED, and the calls beside it on the same
// channel succeed.
TEST(GrpcServer, MetadataPastTheLimitFailsItsCallAlone) {
  Options o;
  o.max_header_list = 16 << 10;
  Running r(EchoOn, o);
  ASSERT_TRUE(CallUnary(r.stub(), kEcho, "first").status.ok());  // the channel has the server's SETTINGS
  struct Case {
    const char* name;
    std::size_t size;
    grpc::StatusCode code;
  };
  // The limit is 16,384 bytes: 12,288 leave room for the call's other fields, while 20,480 and
  // 61,440 are over it by themselves.
  const Case cases[] = {
      {"under", 12 << 10, grpc::StatusCode::OK},
      {"over", 20 << 10, grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"far over", 60 << 10, grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  for (const Case& k : cases) {
    grpc::ClientContext big_ctx, beside_ctx;
    big_ctx.AddMetadata("x-big", std::string(k.size, 'm'));
    grpc::ByteBuffer big_in = ToBuffer("big"), big_out, beside_in = ToBuffer("beside"), beside_out;
    std::promise<grpc::Status> big, beside;
    // Both calls are started before either is waited for, so that they can be under way together
    // on the connection.
    r.stub().UnaryCall(&big_ctx, kEcho, grpc::StubOptions(), &big_in, &big_out,
                       [&](grpc::Status s) { big.set_value(s); });
    r.stub().UnaryCall(&beside_ctx, kEcho, grpc::StubOptions(), &beside_in, &beside_out,
                       [&](grpc::Status s) { beside.set_value(s); });
    EXPECT_EQ(big.get_future().get().error_code(), k.code) << k.name;
    EXPECT_TRUE(beside.get_future().get().ok()) << k.name;
    EXPECT_EQ(ToString(beside_out), "beside") << k.name;
  }
  EXPECT_TRUE(CallUnary(r.stub(), kEcho, "last").status.ok());
}

TEST(GrpcServer, CompressedRequests) {
  Running r(EchoOn);
  std::string text;
  // About 300 KB that repeat every 97 steps: it compresses well, and the comparison of the whole
  // echo shows that the decompressed request lost nothing.
  for (int i = 0; i < 20000; ++i) text += fmt::format("строка {} ", i % 97);
  for (auto algorithm : {GRPC_COMPRESS_GZIP, GRPC_COMPRESS_DEFLATE}) {
    grpc::ClientContext ctx;
    ctx.set_compression_algorithm(algorithm);
    Answer a = CallUnary(r.stub(), kEcho, text, &ctx);
    EXPECT_TRUE(a.status.ok()) << algorithm << ": " << a.status.error_message();
    EXPECT_TRUE(a.body == text) << algorithm;
  }
}

TEST(GrpcServer, RepliesFromOtherThreads) {
  Later later;
  Running r([&](Server& s) {
    s.Unary(kEcho, [&](std::shared_ptr<ServerCall> call, std::string request) {
      // The handler returns before there is an answer; the copy of `call` in the lambda keeps the
      // call for the worker, whose Reply is posted to the I/O thread.
      later.Run([call, request = std::move(request)]() mutable {
        std::this_thread::sleep_for(1ms);
        call->Reply("from a worker: " + request);
      });
    });
  });
  Answer a = CallUnary(r.stub(), kEcho, "hello");
  EXPECT_TRUE(a.status.ok()) << a.status.error_message();
  EXPECT_EQ(a.body, "from a worker: hello");

  // More calls at once than streams allowed on one connection: the client
  // queues the rest, and every one is answered.
  constexpr int kCalls = 500;
  // Sized before the first call and not resized after: each call keeps pointers to its elements
  // until its callback has run.
  std::vector<grpc::ClientContext> contexts(kCalls);
  std::vector<grpc::ByteBuffer> in(kCalls), out(kCalls);
  std::vector<grpc::Status> statuses(kCalls);
  std::atomic<int> left{kCalls};
  std::promise<void> all;
  for (int i = 0; i < kCalls; ++i) {
    in[i] = ToBuffer(std::to_string(i));
    // Callbacks may run on several gRPC threads. Each writes its own slot, and the atomic count
    // lets only the last one set the promise, which can be set just once.
    r.stub().UnaryCall(&contexts[i], kEcho, grpc::StubOptions(), &in[i], &out[i], [&, i](grpc::Status s) {
      statuses[i] = s;
      if (--left == 0) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_TRUE(statuses[i].ok()) << i << ": " << statuses[i].error_message();
    EXPECT_EQ(ToString(out[i]), "from a worker: " + std::to_string(i));
  }
  later.Join();
}

TEST(GrpcServer, DeadlineAndCancellation) {
  Box<std::shared_ptr<ServerCall>> calls;
  Running r([&](Server& s) {
    // Parks the call and returns, so that nothing but its deadline or its client ends it.
    s.Unary("/test.Svc/Hold", [&](std::shared_ptr<ServerCall> call, std::string) { calls.Put(call); });
  });

  {
    grpc::ClientContext ctx;
    auto start = std::chrono::system_clock::now();
    ctx.set_deadline(start + 1s);
    std::promise<grpc::Status> done;
    grpc::ByteBuffer in = ToBuffer(""), out;
    r.stub().UnaryCall(&ctx, "/test.Svc/Hold", grpc::StubOptions(), &in, &out,
                       [&](grpc::Status s) { done.set_value(s); });
    auto call = calls.Take();
    ASSERT_TRUE(call);
    // The deadline travels as a time left and is counted again from its arrival, so it differs a
    // little from the client's; two seconds of slack allow for that.
    EXPECT_GT((*call)->Deadline(), start);
    EXPECT_LE((*call)->Deadline(), start + 3s);
    EXPECT_FALSE((*call)->Cancelled());
    EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    // grpc++ ends the call by its own clock, so the server may learn of the end slightly later
    // than the test.
    EXPECT_TRUE(WaitFor([&] { return (*call)->Cancelled(); }));
    (*call)->Reply("late");  // does nothing
  }
  {
    grpc::ClientContext ctx;
    std::promise<grpc::Status> done;
    grpc::ByteBuffer in = ToBuffer(""), out;
    r.stub().UnaryCall(&ctx, "/test.Svc/Hold", grpc::StubOptions(), &in, &out,
                       [&](grpc::Status s) { done.set_value(s); });
    auto call = calls.Take();
    ASSERT_TRUE(call);
    EXPECT_EQ((*call)->Deadline(), std::chrono::system_clock::time_point::max());
    ctx.TryCancel();
    EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(WaitFor([&] { return (*call)->Cancelled(); }));
    (*call)->Finish(grpc::Status::OK);
  }
  EXPECT_TRUE(CallUnary(r.stub(), "/test.Svc/Missing", "").status.error_code() == grpc::StatusCode::UNIMPLEMENTED);
}

// Records what a streaming call's observer was told.
struct Events {
  Box<std::string> messages;
  Box<bool> half_closed;
  Box<bool> ended;  // the `cancelled` of OnEnd
};

class Recorder : public StreamObserver {
 public:
  // Either callback may be null, and the event is then only recorded. `e` is kept by reference and
  // has to outlive the server's threads.
  Recorder(Events& e, std::function<void(std::string)> on_message, std::function<void()> on_half_close)
      : e_(e), on_message_(std::move(on_message)), on_half_close_(std::move(on_half_close)) {}
  void OnMessage(std::string m) override {
    // Recorded before the callback runs, so the record is there by the time an answer to the
    // message can reach the client.
    e_.messages.Put(m);
    if (on_message_) on_message_(std::move(m));
  }
  void OnHalfClose() override {
    e_.half_closed.Put(true);
    if (on_half_close_) on_half_close_();
  }
  void OnEnd(bool cancelled) override { e_.ended.Put(cancelled); }

 private:
  Events& e_;
  std::function<void(std::string)> on_message_;
  std::function<void()> on_half_close_;
};

TEST(GrpcServer, ServerStreaming) {
  Events events;
  Later later;
  Box<std::shared_ptr<ServerCall>> calls;
  Running r([&](Server& s) {
    // Answers a request with that many messages, written from another
    // thread, then OK; "hold" keeps the call open.
    s.Stream("/test.Svc/Watch", [&](std::shared_ptr<ServerCall> call) {
      calls.Put(call);
      // The callback keeps `call` in the observer, which the server destroys once the call has
      // ended.
      return std::make_unique<Recorder>(
          events,
          [&, call](std::string m) {
            if (m == "hold") return;
            int n = std::stoi(m);
            // Writes from one thread are posted to the I/O thread in order, so the updates arrive
            // by number and the Finish stays behind them.
            later.Run([call, n] {
              for (int i = 0; i < n; ++i) call->Write(fmt::format("update {}", i));
              call->Finish(grpc::Status::OK);
            });
          },
          nullptr);
    });
  });

  {
    grpc::ClientContext ctx;
    RawStream call(r.stub(), "/test.Svc/Watch", &ctx);
    ASSERT_TRUE(call.Write("3"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call.Read(), fmt::format("update {}", i));
    EXPECT_EQ(call.Read(), std::nullopt);
    EXPECT_TRUE(call.Finish().ok());
    EXPECT_EQ(events.ended.Take(), std::optional<bool>(false));
    // Takes the first call out of the Box, so that the next Take gives the held one.
    ASSERT_TRUE(calls.Take());
  }
  {
    grpc::ClientContext ctx;
    RawStream call(r.stub(), "/test.Svc/Watch", &ctx);
    ASSERT_TRUE(call.Write("hold"));
    auto held = calls.Take();
    ASSERT_TRUE(held);
    // "3" is left from the first call: both calls record into the same Events, oldest first.
    EXPECT_EQ(events.messages.Take(), std::optional<std::string>("3"));
    EXPECT_EQ(events.messages.Take(), std::optional<std::string>("hold"));
    ctx.TryCancel();
    EXPECT_EQ(events.ended.Take(), std::optional<bool>(true));
    // Must hold by the time OnEnd has been recorded, so it is checked without waiting.
    EXPECT_TRUE((*held)->Cancelled());
    (*held)->Write("after the end");  // does nothing
    EXPECT_EQ(call.Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  later.Join();
}

TEST(GrpcServer, BidiStreaming) {
  Events events;
  Running r([&](Server& s) {
    s.Stream("/test.Svc/Chat", [&](std::shared_ptr<ServerCall> call) {
      return std::make_unique<Recorder>(
          events, [call](std::string m) { call->Write("re: " + m); },
          [call] { call->Finish(grpc::Status(grpc::StatusCode::OK, "")); });
    });
  });
  grpc::ClientContext ctx;
  RawStream call(r.stub(), "/test.Svc/Chat", &ctx);
  // Each answer is read before the next message goes out, so a server that held its answers until
  // the half-close would get stuck here.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(call.Write(fmt::format("m{}", i)));
    EXPECT_EQ(call.Read(), fmt::format("re: m{}", i));
  }
  ASSERT_TRUE(call.WritesDone());
  // The half-close made the observer finish the call, so no message is left, only the status.
  EXPECT_EQ(call.Read(), std::nullopt);
  EXPECT_TRUE(call.Finish().ok());
  EXPECT_EQ(events.half_closed.Take(), std::optional<bool>(true));
  EXPECT_EQ(events.ended.Take(), std::optional<bool>(false));
}

TEST(GrpcServer, ShutdownLetsCallsFinish) {
  Box<std::shared_ptr<ServerCall>> calls;
  Running r([&](Server& s) {
    s.Unary("/test.Svc/Hold", [&](std::shared_ptr<ServerCall> call, std::string) { calls.Put(call); });
  });
  grpc::ClientContext ctx;
  std::promise<grpc::Status> done;
  grpc::ByteBuffer in = ToBuffer(""), out;
  r.stub().UnaryCall(&ctx, "/test.Svc/Hold", grpc::StubOptions(), &in, &out,
                     [&](grpc::Status s) { done.set_value(s); });
  auto call = calls.Take();
  ASSERT_TRUE(call);
  r.server().Shutdown(10s);
  r.server().Shutdown(1ms);  // a second call does nothing
  // Gives a mistaken end time to show. If the second Shutdown's 1 ms counted, the call would have
  // been cut by now and Serve have returned.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(r.Served(0ms));  // the call is still open
  (*call)->Reply("done");
  EXPECT_TRUE(done.get_future().get().ok());
  EXPECT_EQ(ToString(out), "done");
  EXPECT_TRUE(r.Served(5s));
  EXPECT_FALSE((*call)->Cancelled());

  // Nobody listens any more.
  auto channel = r.NewChannel();
  grpc::GenericStub stub(channel);
  grpc::ClientContext late;
  // Bounds the wait; reaching it would give DEADLINE_EXCEEDED, so UNAVAILABLE also shows that the
  // failure came before.
  late.set_deadline(std::chrono::system_clock::now() + 2s);
  EXPECT_EQ(CallUnary(stub, kEcho, "", &late).status.error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST(GrpcServer, ShutdownTimeoutCutsStuckCalls) {
  Box<std::shared_ptr<ServerCall>> calls;
  Events events;
  Running r([&](Server& s) {
    s.Unary("/test.Svc/Hold", [&](std::shared_ptr<ServerCall> call, std::string) { calls.Put(call); });
    s.Stream("/test.Svc/Watch",
             [&](std::shared_ptr<ServerCall>) { return std::make_unique<Recorder>(events, nullptr, nullptr); });
  });
  grpc::ClientContext ctx;
  std::promise<grpc::Status> done;
  grpc::ByteBuffer in = ToBuffer(""), out;
  r.stub().UnaryCall(&ctx, "/test.Svc/Hold", grpc::StubOptions(), &in, &out,
                     [&](grpc::Status s) { done.set_value(s); });
  auto call = calls.Take();
  ASSERT_TRUE(call);
  grpc::ClientContext watch_ctx;
  RawStream watch(r.stub(), "/test.Svc/Watch", &watch_ctx);
  ASSERT_TRUE(watch.Write("x"));
  // With its message recorded the streaming call surely has its observer, which must hear of the
  // end when the stop cuts it.
  ASSERT_TRUE(events.messages.Take());

  r.server().Shutdown(300ms);
  EXPECT_TRUE(r.Served(5s));
  EXPECT_TRUE((*call)->Cancelled());
  EXPECT_EQ(events.ended.Take(), std::optional<bool>(true));
  // What status a cut connection gives is grpc++'s matter, so the test asks only that it is not
  // OK.
  EXPECT_FALSE(done.get_future().get().ok());
  EXPECT_FALSE(watch.Finish().ok());
  (*call)->Reply("after the stop");  // does nothing
}

TEST(GrpcServer, ListenReportsATakenPort) {
  Running r(EchoOn);
  Options o;
  o.host = "127.0.0.1";
  // The port the first server was given, which it still listens on while the second tries to bind
  // it.
  o.port = r.server().Port();
  Server second(o);
  auto result = second.Listen();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", o.port));
}

TEST(GrpcServer, PeerOverIpv6) {
  Options o;
  o.host = "::1";
  // Only finds out whether ::1 can be bound. Its port is 0, so it takes a free one and is not in
  // the way of the server under test.
  Server probe(o);
  if (!probe.Listen()) GTEST_SKIP() << "no IPv6 loopback here";
  Box<std::string> peers;
  Running r(
      [&](Server& s) {
        s.Unary(kEcho, [&](std::shared_ptr<ServerCall> call, std::string) {
          peers.Put(std::string(call->Peer()));
          call->Reply("");
        });
      },
      o);
  ASSERT_TRUE(CallUnary(r.stub(), kEcho, "").status.ok());
  auto peer = peers.Take();
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->starts_with("ipv6:[::1]:")) << *peer;
}

// --- the frames themselves ----------------------------------------------------

TEST(GrpcServerFrames, AnswerShapes) {
  Running r([](Server& s) {
    EchoOn(s);
    s.Unary("/test.Svc/Fail", [](std::shared_ptr<ServerCall> call, std::string) {
      call->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "нет 100%"));
    });
  });
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> extra;
    std::string body;
    // Expected: the blocks' :status and grpc-status ("" where absent), the
    // data, grpc-message as sent.
    std::string http_status;
    std::string grpc_status;
    std::string grpc_message;
    std::string data;
    std::size_t blocks;
  };
  // One case shows the encoding on the wire: "нет 100%" goes as "%D0%BD%D0%B5%D1%82 100%25", the
  // space unchanged. Status 2 is UNKNOWN, 5 NOT_FOUND, 12 UNIMPLEMENTED and 13 INTERNAL. The
  // message cut short keeps six bytes, the whole prefix announcing three bytes and just one of
  // them.
  const Case cases[] = {
      {"a reply: headers, message, trailers", kEcho, {}, Framed({"hi"}), "200", "0", "", Framed({"hi"}), 2},
      {"an error, trailers only", "/test.Svc/Fail", {}, Framed({""}), "200", "5", "%D0%BD%D0%B5%D1%82 100%25", "", 1},
      {"unknown method", "/test.Svc/Nope", {}, Framed({"x"}), "200", "12", "", "", 1},
      {"not gRPC content",
       kEcho,
       {{"content-type", "application/json"}},
       "{}",
       "415",
       "2",
       "invalid gRPC request content-type",
       "",
       1},
      {"content-type with a subtype",
       kEcho,
       {{"content-type", "application/grpc+proto"}},
       Framed({"p"}),
       "200",
       "0",
       "",
       Framed({"p"}),
       2},
      {"unknown encoding",
       kEcho,
       {{"grpc-encoding", "br"}},
       Framed({"x"}, true),
       "200",
       "12",
       "Compression algorithm 'br' is not supported",
       "",
       1},
      {"compressed without an encoding",
       kEcho,
       {},
       Framed({"x"}, true),
       "200",
       "13",
       "Compressed message without a grpc-encoding",
       "",
       1},
      {"corrupt gzip",
       kEcho,
       {{"grpc-encoding", "gzip"}},
       Framed({"not gzip"}, true),
       "200",
       "13",
       "Unexpected error decompressing data for algorithm 'gzip'",
       "",
       1},
      {"no message", kEcho, {}, "", "200", "12", "No request message for a unary call", "", 1},
      {"two messages", kEcho, {}, Framed({"a", "b"}), "200", "12", "Too many request messages for a unary call", "", 1},
      {"a message cut short",
       kEcho,
       {},
       Framed({"abc"}).substr(0, 6),
       "200",
       "13",
       "Incomplete message at the end of the stream",
       "",
       1},
  };
  H2Client c(r.server().Port());
  ASSERT_TRUE(c.connected());
  // All cases share one connection, so each also shows that the failure before it did no harm to
  // the calls that follow.
  for (const auto& k : cases) {
    int32_t id = c.Open(k.path, k.extra, k.body);
    ASSERT_TRUE(c.RunUntil([&] { return c.Closed(id); })) << k.name;
    auto& st = c[id];
    ASSERT_EQ(st.blocks.size(), k.blocks) << k.name;
    EXPECT_EQ(st.blocks.front().fields[":status"], k.http_status) << k.name;
    EXPECT_EQ(st.blocks.front().fields["content-type"], "application/grpc") << k.name;
    for (std::size_t i = 0; i + 1 < st.blocks.size(); ++i) EXPECT_FALSE(st.blocks[i].end_stream) << k.name;
    auto& last = st.blocks.back();
    EXPECT_TRUE(last.end_stream) << k.name;
    EXPECT_EQ(last.fields["grpc-status"], k.grpc_status) << k.name;
    EXPECT_EQ(last.fields.contains("grpc-message") ? last.fields["grpc-message"] : "", k.grpc_message) << k.name;
    EXPECT_EQ(st.data, k.data) << k.name;
    // The accepted encodings are expected only in the answer to an unknown encoding; status 12
    // together with an extra field holds for that case alone.
    EXPECT_EQ(last.fields.contains("grpc-accept-encoding"), k.grpc_status == "12" && !k.extra.empty()) << k.name;
  }
}

TEST(GrpcServerFrames, MessagesSplitAndJoinedAnyhow) {
  Events events;
  Running r([&](Server& s) {
    s.Stream("/test.Svc/Chat", [&](std::shared_ptr<ServerCall> call) {
      return std::make_unique<Recorder>(
          events, [call](std::string m) { call->Write(std::move(m)); }, [call] { call->Finish(grpc::Status::OK); });
    });
  });
  // An empty message, and one larger than a DATA frame of the default size, with short ones around
  // them.
  const std::vector<std::string> messages = {"a", "", std::string(40000, 'x'), "last"};
  H2Client c(r.server().Port());
  // Chunks of 1 and 4 split even the five-byte prefix. With 7, the first frame holds all six bytes
  // of "a" and the first byte of the next message. 100,000 is more than the whole body, so
  // nghttp2's frame size sets the cuts.
  for (std::size_t chunk : {1, 4, 7, 100000}) {
    int32_t id = c.Open("/test.Svc/Chat", {}, Framed(messages), chunk);
    // One byte a frame makes some 40,000 frames, hence the longer limit.
    ASSERT_TRUE(c.RunUntil([&] { return c.Closed(id); }, 20s)) << chunk;
    EXPECT_TRUE(c[id].data == Framed(messages)) << chunk;
    ASSERT_EQ(c[id].blocks.size(), 2u) << chunk;
    EXPECT_EQ(c[id].blocks.back().fields["grpc-status"], "0") << chunk;
  }
}

TEST(GrpcServerFrames, OversizeRequestIsCutAtItsPrefix) {
  std::atomic<int> handled{0};
  Events events;
  Options o;
  o.max_receive_message = 1000;
  Running r(
      [&](Server& s) {
        s.Unary(kEcho, [&](std::shared_ptr<ServerCall> call, std::string) {
          ++handled;
          call->Reply("");
        });
        s.Stream("/test.Svc/Chat",
                 [&](std::shared_ptr<ServerCall>) { return std::make_unique<Recorder>(events, nullptr, nullptr); });
      },
      o);
  H2Client c(r.server().Port());
  for (const std::string& path : {kEcho, std::string("/test.Svc/Chat")}) {
    // The prefix declares 5000 bytes; 100 follow and the client goes on.
    std::string body = Framed({std::string(5000, 'o')}).substr(0, 105);
    // The request stays open and incomplete, so the answer can come only from the length in the
    // prefix.
    int32_t id = c.Open(path, {}, body, 16384, /*keep_open=*/true);
    ASSERT_TRUE(c.RunUntil([&] { return c.Closed(id); })) << path;
    auto& st = c[id];
    // A single block: the refusal is trailers only, for the unary and the streaming path alike,
    // with 8 for RESOURCE_EXHAUSTED.
    ASSERT_EQ(st.blocks.size(), 1u) << path;
    EXPECT_EQ(st.blocks[0].fields["grpc-status"], "8") << path;
    EXPECT_EQ(st.blocks[0].fields["grpc-message"], "Received message larger than max (5000 vs. 1000)") << path;
    EXPECT_EQ(st.reset, std::optional<uint32_t>(NGHTTP2_NO_ERROR)) << path;  // so that the client stops sending
  }
  EXPECT_EQ(handled.load(), 0);
  EXPECT_FALSE(events.messages.Ready());
  EXPECT_EQ(events.ended.Take(), std::optional<bool>(true));  // the handler's code never finished it
}

TEST(GrpcServerFrames, TransportEndsCallsAtTheirDeadline) {
  Box<std::shared_ptr<ServerCall>> calls;
  Running r([&](Server& s) {
    s.Unary("/test.Svc/Hold", [&](std::shared_ptr<ServerCall> call, std::string) { calls.Put(call); });
  });
  // nghttp2 knows nothing of gRPC deadlines, so the status can come only from the server; grpc++
  // would have ended the call by its own clock.
  H2Client c(r.server().Port());
  auto start = std::chrono::system_clock::now();
  int32_t id = c.Open("/test.Svc/Hold", {{"grpc-timeout", "200m"}}, Framed({""}));
  ASSERT_TRUE(c.RunUntil([&] { return c.Closed(id); }));
  auto& st = c[id];
  ASSERT_EQ(st.blocks.size(), 1u);
  EXPECT_EQ(st.blocks[0].fields["grpc-status"], "4");
  EXPECT_EQ(st.blocks[0].fields["grpc-message"], "Deadline Exceeded");
  auto call = calls.Take();
  ASSERT_TRUE(call);
  EXPECT_TRUE((*call)->Cancelled());
  // `start` was taken before the request went out, so the server's deadline cannot be earlier than
  // 200 ms after it; the upper bound allows for a slow machine.
  EXPECT_GE((*call)->Deadline(), start + 200ms);
  EXPECT_LE((*call)->Deadline(), start + 2s);
  (*call)->Reply("late");  // does nothing, and breaks nothing

  // A malformed timeout is ignored, and so is one too far away to be one.
  for (const char* bad : {"123456789S", "10x", "m", "-5S", "99999999H"}) {
    // In turn: nine digits where gRPC allows eight, an unknown unit, no digits, a sign, and a
    // well-formed 99,999,999 hours, which is over 11,000 years and more than 64 bits of
    // nanoseconds hold. Each call must arrive without a deadline.
    int32_t other = c.Open("/test.Svc/Hold", {{"grpc-timeout", bad}}, Framed({""}));
    // Drives the connection until the handler has the call. Take alone would wait in vain, since
    // the request is still queued in the client.
    c.RunUntil([&] { return calls.Ready(); });
    auto held = calls.Take();
    ASSERT_TRUE(held) << bad;
    EXPECT_EQ((*held)->Deadline(), std::chrono::system_clock::time_point::max()) << bad;
    (*held)->Reply("ok");
    ASSERT_TRUE(c.RunUntil([&] { return c.Closed(other); })) << bad;
    EXPECT_EQ(c[other].blocks.back().fields["grpc-status"], "0") << bad;
  }
}

TEST(GrpcServerFrames, BinaryMetadataForms) {
  Box<std::map<std::string, std::string>> seen;
  Running r([&](Server& s) {
    s.Unary(kEcho, [&](std::shared_ptr<ServerCall> call, std::string) {
      std::map<std::string, std::string> m;
      for (const auto& [k, v] : call->ClientMetadata()) {
        m.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
      seen.Put(std::move(m));
      call->Reply("");
    });
  });
  H2Client c(r.server().Port());
  // "AAH/" is base64 for 00 01 FF, and "YWI" for "ab" with or without its padding. "!!" is not
  // base64: its field is dropped and the call goes on. "as is==" has a key without "-bin" and
  // stays as it is.
  int32_t id = c.Open(kEcho,
                      {{"x-padded-bin", "AAH/"},
                       {"x-unpadded-bin", "YWI"},
                       {"x-padded2-bin", "YWI="},
                       {"x-broken-bin", "!!"},
                       {"x-text", "as is=="},
                       {"authorization", "Bearer "},
                       {"x-lead", " x"}},
                      Framed({""}));
  ASSERT_TRUE(c.RunUntil([&] { return c.Closed(id); }));
  auto m = seen.Take();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["x-padded-bin"], std::string("\0\x01\xff", 3));
  EXPECT_EQ((*m)["x-unpadded-bin"], "ab");
  EXPECT_EQ((*m)["x-padded2-bin"], "ab");
  // Asked with count, since [] would create the entry it is looking for.
  EXPECT_EQ(m->count("x-broken-bin"), 0u);
  EXPECT_EQ((*m)["x-text"], "as is==");
  // White space at an end is the call's to judge, as over grpc++.
  EXPECT_EQ((*m)["authorization"], "Bearer ");
  EXPECT_EQ((*m)["x-lead"], " x");
}

TEST(GrpcServerFrames, ShutdownTellsGoawayAndClosesWhenDone) {
  Box<std::shared_ptr<ServerCall>> calls;
  Running r([&](Server& s) {
    s.Unary("/test.Svc/Hold", [&](std::shared_ptr<ServerCall> call, std::string) { calls.Put(call); });
  });
  H2Client c(r.server().Port());
  int32_t id = c.Open("/test.Svc/Hold", {}, Framed({""}));
  c.RunUntil([&] { return calls.Ready(); });
  auto call = calls.Take();
  ASSERT_TRUE(call);
  r.server().Shutdown(10s);
  // The notice, then the GOAWAY that names the last stream served.
  ASSERT_TRUE(c.RunUntil([&] { return c.goaways().size() >= 2; }));
  EXPECT_EQ(c.goaways().back().last_stream_id, id);
  // Told to go, but not closed while its call is open; the reply alone then leads to the close,
  // with nothing more asked of the client.
  EXPECT_FALSE(c.eof());
  (*call)->Reply("bye");
  ASSERT_TRUE(c.RunUntil([&] { return c.eof(); }));
  EXPECT_EQ(c[id].blocks.back().fields["grpc-status"], "0");
  EXPECT_TRUE(r.Served(5s));
}

TEST(GrpcServerFrames, ShutdownDoesNotWaitForAClientThatDoesNotRead) {
  Running r(EchoOn);
  H2Client idle(r.server().Port());
  int32_t id = idle.Open(kEcho, {}, Framed({"once"}));
  ASSERT_TRUE(idle.RunUntil([&] { return idle.Closed(id); }));
  // The client reads nothing more: it never answers the PING that follows
  // the notice, and the stop goes on without it.
  r.server().Shutdown(30s);
  // Far below the 30 s of the Shutdown, so the stop cannot have waited for its time limit.
  EXPECT_TRUE(r.Served(5s));
  // The frames the server sent before it closed lie in the socket's buffer and are read only now.
  ASSERT_TRUE(idle.RunUntil([&] { return idle.eof(); }));
  ASSERT_FALSE(idle.goaways().empty());
  EXPECT_EQ(idle.goaways().back().last_stream_id, id);
}

// Echo, and Hold, whose calls wait in `held` for the test to answer them.
std::function<void(Server&)> EchoAndHold(Box<std::shared_ptr<ServerCall>>& held) {
  // The Box is captured by reference and has to be declared before the Running that gets this
  // function.
  return [&held](Server& s) {
    EchoOn(s);
    s.Unary("/test.Svc/Hold", [&held](std::shared_ptr<ServerCall> call, std::string) { held.Put(call); });
  };
}

// At the cap a new connection makes room by closing the one that has gone
// longest without a call; while every one has a call, the new one is closed.
TEST(GrpcServerFrames, AtTheCapTheIdlestConnectionGoes) {
  Box<std::shared_ptr<ServerCall>> held;
  Options o;
  o.max_connections = 2;
  Running r(EchoAndHold(held), o);
  const uint16_t port = r.server().Port();
  // Returns once the handler has the call, so the server then knows the connection as busy; gives
  // the stream id and the server's side of the call.
  auto hold = [&](H2Client& c) {
    int32_t id = c.Open("/test.Svc/Hold", {}, Framed({""}));
    EXPECT_TRUE(c.RunUntil([&] { return held.Ready(); }));
    return std::pair{id, *held.Take()};
  };
  auto echo = [](H2Client& c, const std::string& text) {
    int32_t id = c.Open(kEcho, {}, Framed({text}));
    return c.RunUntil([&] { return c.Closed(id); }) && c[id].data == Framed({text});
  };
  // Two connections fill the cap, and each then gets a call, so neither can make room.
  H2Client a(port), b(port);
  auto [a_id, a_call] = hold(a);
  auto [b_id, b_call] = hold(b);
  H2Client refused(port);
  EXPECT_TRUE(refused.RunUntil([&] { return refused.eof(); }));
  EXPECT_TRUE(refused.goaways().empty());  // closed before it was served

  // a's call ends, and a goes for the next one, told with a GOAWAY.
  a_call->Reply("a");
  ASSERT_TRUE(a.RunUntil([&] { return a.Closed(a_id); }));
  H2Client c(port);
  // Nothing is read for `a` meanwhile, so making room cannot depend on the old client's taking its
  // GOAWAY.
  EXPECT_TRUE(echo(c, "c"));
  ASSERT_TRUE(a.RunUntil([&] { return a.eof(); }));
  ASSERT_EQ(a.goaways().size(), 1u);
  EXPECT_EQ(a.goaways()[0].code, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(a.goaways()[0].last_stream_id, a_id);

  // b kept its call. Of b and c, idle now, c has been so longer and goes next.
  b_call->Reply("b");
  ASSERT_TRUE(b.RunUntil([&] { return b.Closed(b_id); }));
  EXPECT_EQ(b[b_id].blocks.back().fields["grpc-status"], "0");
  H2Client d(port);
  EXPECT_TRUE(echo(d, "d"));
  ASSERT_TRUE(c.RunUntil([&] { return c.eof(); }));
  // The connection that had a call during the first eviction has outlasted both others and still
  // serves.
  EXPECT_TRUE(echo(b, "b again"));
  EXPECT_TRUE(b.goaways().empty());
}

// A connection without a call for the idle timeout is told to go; one with
// a call stays, however long the call takes.
TEST(GrpcServerFrames, ConnectionsIdleTooLongAreToldToGo) {
  Box<std::shared_ptr<ServerCall>> held;
  Options o;
  o.idle_timeout = 200ms;
  Running r(EchoAndHold(held), o);
  H2Client idle(r.server().Port());
  H2Client busy(r.server().Port());
  int32_t id = busy.Open("/test.Svc/Hold", {}, Framed({""}));
  ASSERT_TRUE(busy.RunUntil([&] { return held.Ready(); }));
  auto call = held.Take();
  // The sweep runs at a quarter of the shortest timeout, here every 50 ms, so the close follows
  // soon after the 200 ms and well within the limit of this wait.
  ASSERT_TRUE(idle.RunUntil([&] { return idle.eof(); }));
  ASSERT_FALSE(idle.goaways().empty());
  EXPECT_EQ(idle.goaways().back().code, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  (*call)->Reply("late");
  ASSERT_TRUE(busy.RunUntil([&] { return busy.Closed(id); }));
  EXPECT_EQ(busy[id].blocks.back().fields["grpc-status"], "0");
  EXPECT_TRUE(busy.goaways().empty());
}

TEST(GrpcServerFrames, SilentConnectionsAreClosed) {
  Options o;
  o.handshake_timeout = 200ms;
  Running r(EchoOn, o);
  // A bare socket that sends nothing, not even the HTTP/2 preface.
  int silent = ConnectLoopback(r.server().Port());
  ASSERT_GE(silent, 0);
  H2Client speaking(r.server().Port());
  // The condition cannot hold, so this just drives the client for 50 ms.
  speaking.RunUntil([] { return false; }, 50ms);  // its preface and SETTINGS go out
  pollfd p{silent, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char buf[256];
  ssize_t n;
  while ((n = recv(silent, buf, sizeof buf, 0)) > 0) {  // the server's SETTINGS, then the end
  }
  // 0 is an orderly close; a reset would give -1.
  EXPECT_EQ(n, 0);
  close(silent);
  // A client that spoke in time keeps its connection past the limit.
  std::this_thread::sleep_for(300ms);
  int32_t id = speaking.Open(kEcho, {}, Framed({"still here"}));
  ASSERT_TRUE(speaking.RunUntil([&] { return speaking.Closed(id); }));
  EXPECT_EQ(speaking[id].data, Framed({"still here"}));
}

using hollowmark::testing::CpuUsed;
using hollowmark::testing::OpenDescriptors;

// While the descriptor table is full every accept fails at once; the server
// must wait between tries rather than spin, and serve once there is room.
TEST(GrpcServerFrames, WaitsOutAFullDescriptorTableAndThenServes) {
  Running r(EchoOn);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int used = OpenDescriptors();
  ASSERT_GT(used, 0);
  // Room for the client's socket and none for the server's side of it.
  rlimit low = old;
  // With 20 descriptors in use the limit becomes 21: the client's socket is the twenty-first, and
  // the one an accept would need is refused.
  low.rlim_cur = static_cast<rlim_t>(used + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto before = CpuUsed();
  H2Client c(r.server().Port());
  // The server's pauses grow from 5 ms to 10, 20, 40 and 80, so about six tries fit into this
  // time.
  std::this_thread::sleep_for(200ms);
  const auto spent = CpuUsed() - before;
  // The limit holds for the whole process, so it is put back before the results are judged; a
  // failure below then leaves the later tests their descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(c.connected());
  // A spinning accept loop burns a whole core here (about 200 ms or more).
  EXPECT_LT(spent, 60ms) << spent.count() << " us";
  int32_t id = c.Open(kEcho, {}, Framed({"room again"}));
  // The connection has been waiting in the listen queue, and the next try takes it; the client
  // does not connect again.
  ASSERT_TRUE(c.RunUntil([&] { return c.Closed(id); }));
  EXPECT_EQ(c[id].data, Framed({"room again"}));
}

// Streams past the limit get REFUSED_STREAM each, and the calls within it go
// on. The client sends them before it has seen the server's SETTINGS (which
// tell it the limit), so none is held back on its side.
TEST(GrpcServerFrames, StreamsPastTheLimitAreRefusedAlone) {
  struct Case {
    uint32_t limit;
    int opened;
  };
  for (const Case& k : {Case{1, 3}, Case{2, 4}, Case{3, 20}}) {
    SCOPED_TRACE(k.limit);
    Box<std::shared_ptr<ServerCall>> held;
    Options o;
    o.max_concurrent_streams = k.limit;
    Running r(EchoAndHold(held), o);
    H2Client c(r.server().Port());
    std::vector<int32_t> ids;
    for (int i = 0; i < k.opened; ++i) ids.push_back(c.Open("/test.Svc/Hold", {}, Framed({""})));
    std::vector<std::shared_ptr<ServerCall>> calls;
    // The condition also collects: each round moves the calls that have arrived from the Box into
    // `calls`. It holds once `limit` calls are held and each stream after those has been reset;
    // for 3 of 20 that is 3 held and 17 refused.
    ASSERT_TRUE(c.RunUntil([&] {
      while (auto call = held.Take(0ms)) calls.push_back(*call);
      return calls.size() == k.limit && std::all_of(ids.begin() + k.limit, ids.end(), [&](int32_t id) {
               return c[id].reset.has_value();
             });
    }));
    EXPECT_EQ(c.RemoteSetting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), k.limit);
    for (auto it = ids.begin() + k.limit; it != ids.end(); ++it) {
      EXPECT_EQ(c[*it].reset, std::optional<uint32_t>(NGHTTP2_REFUSED_STREAM));
    }
    for (auto& call : calls) call->Reply("held");
    ASSERT_TRUE(c.RunUntil([&] { return std::all_of(ids.begin(), ids.begin() + k.limit, [&](int32_t id) {
      return c.Closed(id);
    }); }));
    for (auto it = ids.begin(); it != ids.begin() + k.limit; ++it) {
      EXPECT_EQ(c[*it].blocks.back().fields["grpc-status"], "0");
    }
    // `calls` still points at the answered calls, so this also shows that a finished call gives up
    // its place even while someone holds it; with a limit of 1 the new one could not get in
    // otherwise.
    int32_t after = c.Open(kEcho, {}, Framed({"after"}));
    ASSERT_TRUE(c.RunUntil([&] { return c.Closed(after); }));
    EXPECT_EQ(c[after].data, Framed({"after"}));
    EXPECT_TRUE(c.goaways().empty());
  }
}

// Every client cancels calls (deadlines, users leaving): cancels of calls
// that carried their request never end the connection, and the cancelled
// calls still at work count toward the stream limit until their handler
// lets them go. Resets of streams that carried no request are a flood and
// end it with ENHANCE_YOUR_CALM.
TEST(GrpcServerFrames, CancelsAreNoFloodButResetsOfNothingAre) {
  Box<std::shared_ptr<ServerCall>> held;
  Running r(EchoAndHold(held));
  H2Client c(r.server().Port());
  // Opens `n` calls and cancels them once their handler has them; returns those.
  auto cancel = [&](int n) {
    std::vector<int32_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(c.Open("/test.Svc/Hold", {}, Framed({"x"})));
    // Sends the requests and then waits on the Box alone: the calls reach the handler without the
    // client reading anything.
    c.Send();
    std::vector<std::shared_ptr<ServerCall>> calls;
    while (static_cast<int>(calls.size()) < n) {
      auto call = held.Take();
      if (!call) break;
      calls.push_back(*call);
    }
    EXPECT_EQ(static_cast<int>(calls.size()), n);
    // Reset only after the handler has the calls, so that each of these streams has carried a
    // whole request.
    for (int32_t id : ids) c.Reset(id);
    EXPECT_TRUE(c.RunUntil([&] { return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return c.Closed(id); }); }));
    // The pointers decide how long the calls count as at work: a caller that drops the result lets
    // them go at once, one that keeps it holds their places.
    return calls;
  };
  for (int round = 0; round < 60; ++round) cancel(50);  // 3000, let go at once
  auto echo = [&](const std::string& text) {
    int32_t id = c.Open(kEcho, {}, Framed({text}));
    EXPECT_TRUE(c.RunUntil([&] { return c.Closed(id); }));
    return c[id];
  };
  EXPECT_EQ(echo("after 3000 cancels").data, Framed({"after 3000 cancels"}));

  auto at_work = cancel(100);  // as many as streams are allowed, still held
  // The client takes its 100 cancelled streams for closed and sends a further one; it is the
  // server that still counts them.
  EXPECT_EQ(echo("refused").reset, std::optional<uint32_t>(NGHTTP2_REFUSED_STREAM));
  for (auto& call : at_work) EXPECT_TRUE(call->Cancelled());  // the resets came before
  // Drops the last pointers on the test's thread; the next request has to find the places free
  // again.
  at_work.clear();
  EXPECT_EQ(echo("let go").data, Framed({"let go"}));
  EXPECT_TRUE(c.goaways().empty());
  EXPECT_FALSE(c.eof());

  // The classic rapid reset: HEADERS, then RST_STREAM at once, no request.
  H2Client flood(r.server().Port());
  // Up to 3000 resets, as many as the cancels above, so the difference lies in the kind and not in
  // the number. Stops early once the server has closed.
  for (int round = 0; round < 30 && !flood.eof(); ++round) {
    std::vector<int32_t> ids;
    // An empty body with `keep_open` gives neither a message nor a half-close.
    for (int i = 0; i < 100; ++i) ids.push_back(flood.Open("/test.Svc/Hold", {}, "", 16384, /*keep_open=*/true));
    // Sent before the resets are queued: a request cancelled while still in nghttp2's queue might
    // not go out at all.
    flood.Send();
    for (int32_t id : ids) flood.Reset(id);
    flood.RunUntil([&] { return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return flood.Closed(id); }); });
  }
  ASSERT_TRUE(flood.RunUntil([&] { return flood.eof(); }));
  ASSERT_FALSE(flood.goaways().empty());
  EXPECT_EQ(flood.goaways().back().code, static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
}

// The header list is counted as nghttp2 hands it over: a call past the limit
// is reset with ENHANCE_YOUR_CALM (RESOURCE_EXHAUSTED to gRPC clients)
// alone, and the call beside it on its connection goes on.
TEST(GrpcServerFrames, HeaderListsPastTheLimitEndTheirCallAlone) {
  Options o;
  o.max_header_list = 16 << 10;
  Box<std::size_t> seen;  // metadata bytes the handler got
  Running r(
      [&](Server& s) {
        s.Unary(kEcho, [&](std::shared_ptr<ServerCall> call, std::string request) {
          std::size_t n = 0;
          // Counts the text only, without the 32 bytes a field that the limit adds.
          for (const auto& [k, v] : call->ClientMetadata()) n += k.size() + v.size();
          seen.Put(n);
          call->Reply(std::move(request));
        });
      },
      o);
  // What the request's own fields take: name, value and 32 each.
  constexpr std::size_t kOwn = (7 + 4 + 32) + (7 + 4 + 32) + (5 + kEcho.size() + 32) + (10 + 9 + 32) +
                               (12 + 16 + 32) + (2 + 8 + 32);
  // The request's own six fields take 290 bytes, so this is 16384 - 290 - 38 = 16056.
  const std::size_t fill = o.max_header_list - kOwn - (6 + 32);  // "x-fill" makes it exactly the limit
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    bool passes;
  };
  std::vector<std::pair<std::string, std::string>> many;
  // The text of these fields comes to 3,390 bytes, far below the limit; the 32 bytes counted for
  // each of the 500 bring them to 19,390 and past it.
  for (int i = 0; i < 500; ++i) many.emplace_back(fmt::format("x-f{}", i), "v");
  const Case cases[] = {
      {"a token's worth", {{"authorization", "Bearer " + std::string(900, 't')}}, true},
      {"exactly the limit", {{"x-fill", std::string(fill, 'f')}}, true},
      {"a byte over", {{"x-fill", std::string(fill + 1, 'f')}}, false},
      {"many small fields", many, false},
      {"far over", {{"x-big", std::string(60000, 'b')}}, false},
  };
  H2Client c(r.server().Port());
  for (const Case& k : cases) {
    int32_t id = c.Open(kEcho, k.fields, Framed({"m"}));
    int32_t beside = c.Open(kEcho, {}, Framed({"beside"}));
    ASSERT_TRUE(c.RunUntil([&] { return c.Closed(id) && c.Closed(beside); })) << k.name;
    if (k.passes) {
      ASSERT_FALSE(c[id].blocks.empty()) << k.name;
      EXPECT_EQ(c[id].blocks.back().fields["grpc-status"], "0") << k.name;
      std::size_t want = 0;
      for (const auto& [name, value] : k.fields) want += name.size() + value.size();
      // Both calls came over one connection in this order, so the first size is that of the call
      // with the extra fields. The content-type and te the client sends are not metadata and do
      // not count.
      EXPECT_EQ(seen.Take(), std::optional<std::size_t>(want)) << k.name;
    } else {
      EXPECT_TRUE(c[id].blocks.empty()) << k.name;
      EXPECT_EQ(c[id].reset, std::optional<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM)) << k.name;
    }
    EXPECT_EQ(c[beside].data, Framed({"beside"})) << k.name;
    // Drops the 0 that the call beside it has put, so the next case starts with an empty Box.
    seen.Take(0ms);
  }
  EXPECT_EQ(c.RemoteSetting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), 16384u);
  EXPECT_TRUE(c.goaways().empty());
}

// One large field in the HPACK table, referenced again and again: a small
// header block that would decode into a large header list. Nothing of it is
// kept past the limit, on several connections at once.
TEST(GrpcServerFrames, RepeatedHpackReferencesHoldNoMemory) {
  Box<std::shared_ptr<ServerCall>> held;
  Running r(EchoAndHold(held));
  if (!ResetPeakMemory() || !PeakMemory()) GTEST_SKIP() << "the kernel does not tell the peak memory here";
  constexpr int kConnections = 8;
  constexpr int kReferences = 20000;  // 3,000 bytes each: 60 MB a connection, were it kept
  // The large field is added to the dynamic table as entry 62. It takes 3,037 bytes there by
  // HPACK's count, which fits the default table of 4,096.
  std::string block = RawConn::Request("/test.Svc/Hold") + RawConn::Literal("x-big", std::string(3000, 'h'), true);
  // A reference is a single byte, so the whole block is about 23 KB and goes in two frames, well
  // below the number that ends a connection.
  for (int i = 0; i < kReferences; ++i) block += RawConn::Indexed(62);
  std::vector<std::unique_ptr<RawConn>> conns;
  // Measured after the block has been built. The peak is that of the whole process, clients
  // included, so only what comes from here on should count.
  const std::size_t before = *PeakMemory();
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(std::make_unique<RawConn>(r.server().Port()));
    ASSERT_TRUE(conns.back()->connected());
    // The header block does not end the stream; a DATA frame with an empty message follows, which
    // completes the request for a server that would take it.
    conns.back()->Send(RawConn::HeaderFrames(1, block, false) +
                       RawConn::Of(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, Framed({""})));
  }
  for (auto& conn : conns) {
    ASSERT_TRUE(conn->ReadUntil([&] { return conn->Reset(1).has_value(); }));
    EXPECT_EQ(conn->Reset(1), std::optional<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  }
  // Kept in full the eight lists would take about 480 MB; 16 MB leave room for the buffers of both
  // sides.
  EXPECT_LT(*PeakMemory() - before, std::size_t{16} << 20);
  EXPECT_FALSE(held.Ready());
  // The connections still serve.
  for (auto& conn : conns) {
    // A client's stream ids are odd and have to rise, so 3 comes after the reset stream 1.
    conn->Send(RawConn::HeaderFrames(3, RawConn::Request(kEcho), false) +
               RawConn::Of(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 3, Framed({"ok"})));
    ASSERT_TRUE(conn->ReadUntil([&] { return conn->Fields(3).contains("grpc-status"); }));
    EXPECT_EQ(conn->Fields(3)["grpc-status"], "0");
  }
}

// Where nghttp2 gives up on a connection (a header block of more than nine
// frames, one field past the 64 KiB it holds), the client hears why, a
// GOAWAY, before the connection closes.
TEST(GrpcServerFrames, WhatEndsAConnectionGetsAGoAwayBeforeTheClose) {
  struct Case {
    const char* name;
    std::string frames;
    uint32_t code;
  };
  // The first block is 2,127 bytes cut at 100: HEADERS and 21 CONTINUATION frames. The second
  // needs only five frames of the usual size, so there it is the length of one field that ends the
  // connection and not the number of frames.
  const Case cases[] = {
      {"21 frames of a block",
       RawConn::HeaderFrames(1, RawConn::Request(kEcho) + RawConn::Literal("x-long", std::string(2000, 'l')), false,
                             100),
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"a field of 70,000 bytes",
       RawConn::HeaderFrames(1, RawConn::Request(kEcho) + RawConn::Literal("x-huge", std::string(70000, 'h')), false),
       NGHTTP2_COMPRESSION_ERROR},
  };
  Running r(EchoOn);
  for (const Case& k : cases) {
    RawConn c(r.server().Port());
    c.Send(k.frames);
    // Waits for the close itself. The GOAWAY has to be among the frames read before it, whatever
    // the client had still on its way to the server.
    ASSERT_TRUE(c.ReadUntil([&] { return c.eof(); })) << k.name;
    EXPECT_EQ(c.GoAwayCode(), std::optional<uint32_t>(k.code)) << k.name;
  }
}

// A client that opens no window (SETTINGS_INITIAL_WINDOW_SIZE 0) and asks
// for large answers: they wait up to the budget, calls past it get
// RESOURCE_EXHAUSTED, and once nothing has moved for the window timeout the
// connection is closed with a GOAWAY. A client beside it is served meanwhile.
TEST(GrpcServerFrames, AClientThatTakesNoAnswersIsBoundedAndThenClosed) {
  Options o;
  o.send_budget = 1 << 20;
  o.window_timeout = 300ms;
  Running r(EchoOn, o);
  // Twenty such answers are 5 MB against a budget of 1 MB, so some must wait and the others be
  // refused.
  constexpr std::size_t kAnswer = 256 << 10;
  constexpr int kCalls = 20;
  // A single repeated letter: the compressed request is tiny, while the echo takes the full 256
  // KB, so the load is all on the side of the answers.
  const std::string compressed = Framed({Gzip(std::string(kAnswer, 'z'))}, true);
  // A window of 0 holds back DATA but not header blocks, so the client sees which answers have
  // started and which calls were refused.
  H2Client slow(r.server().Port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  std::vector<int32_t> ids;
  for (int i = 0; i < kCalls; ++i) ids.push_back(slow.Open(kEcho, {{"grpc-encoding", "gzip"}}, compressed));
  H2Client normal(r.server().Port());
  int32_t n = normal.Open(kEcho, {}, Framed({"beside"}));
  ASSERT_TRUE(normal.RunUntil([&] { return normal.Closed(n); }));
  EXPECT_EQ(normal[n].data, Framed({"beside"}));

  ASSERT_TRUE(slow.RunUntil([&] { return slow.eof(); }));
  int waited = 0, refused = 0;
  for (int32_t id : ids) {
    const auto& blocks = slow[id].blocks;
    // A refusal is trailers only, one block that ends the stream with status 8. A waiting answer
    // shows its response headers without an end.
    if (blocks.size() == 1 && blocks[0].end_stream && blocks[0].fields.at("grpc-status") == "8") ++refused;
    if (!blocks.empty() && !blocks[0].end_stream) ++waited;  // answer headers, its data held back
  }
  // Up to the budget, and one answer over it at most.
  EXPECT_GE(waited, 1);
  // With 256 KB an answer, at most five may wait: four fill the budget of 1 MB, and one may go
  // over it.
  EXPECT_LE(waited * kAnswer, o.send_budget + kAnswer);
  // Each call is either waiting or refused; none went without an answer.
  EXPECT_EQ(refused, kCalls - waited);
  ASSERT_FALSE(slow.goaways().empty());
  EXPECT_EQ(slow.goaways().back().code, static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
}

}  // namespace
}  // namespace hollowmark::platform::grpcserver
