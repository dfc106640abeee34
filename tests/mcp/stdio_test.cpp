/*
 * Runs the line server on a background thread over pipes and compares the exact bytes it answers,
 * the status it returns and the errors it logs. SetUp makes the pipes, start launches listen, and
 * exchange sends the input, closes the writing end to end it and collects the answers. That uses
 * up the pipes, so tests with tables call TearDown and SetUp again for each case. Tests of
 * cancellation and read failure use start directly, because there the end must not come from
 * closed input.
 */
#include "mcp/stdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"

namespace {

// Returns at end of file or on an error, with what has arrived so far. A pipe reports its end only
// after every writing end is closed, so out_[1] must be closed or this blocks.
std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Runs listen on pipes: the test writes the peer's side of stdin and reads the answers.
class StdioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Otherwise a write to a pipe without a reader would kill the test process instead of failing
    // with the "broken pipe" error that WriteFailureEndsServing expects.
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    // Repeated SetUp calls give new pipes but keep server_ and stdio_, so this registers the same
    // tool again on the same server.
    server_.AddTool({mcp::newTool("echo", {}),
                     [](const base::Context&,
                        const mcp::CallToolRequest& req) -> base::Result<mcp::CallToolResult> {
                       return mcp::newToolResultText(req.arguments.value("text", ""));
                     }});
    // May run on the thread of listen, hence the lock. Tests read errors_ without it only after
    // getting the future, which orders the read behind that thread's work.
    stdio_.setErrorLogger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      errors_.emplace_back(line);
    });
  }
  void TearDown() override {
    // -1 marks an end that is already closed. The numbers are not reset here, so a TearDown within
    // a test must be followed by SetUp.
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // A negative `inFd` selects the stdin pipe. out_[1] is read on the new thread, so it must stay
  // unchanged until the future is ready.
  std::future<base::Status> start(int inFd = -1) {
    const int fd = inFd >= 0 ? inFd : in_[0];
    return std::async(std::launch::async, [this, fd] { return stdio_.listen(stop_, fd, out_[1]); });
  }
  void closeFd(int& fd) {
    ::close(fd);
    // Keeps TearDown from closing a number that may by then belong to another descriptor.
    fd = -1;
  }
  // Sends `input`, ends it, waits for the outcome and returns everything answered.
  std::string exchange(const std::string& input, base::Status* outcome = nullptr) {
    // Answers may exceed what a pipe holds: read them while listen runs.
    std::future<std::string> answers;
    // A test that closed the reading end gets no reader thread, and exchange then returns "".
    if (out_[0] >= 0) {
      answers = std::async(std::launch::async, [fd = out_[0]] { return readAll(fd); });
    }
    // Started before the input is written: an input larger than the pipe's buffer would block the
    // writer if nobody were reading.
    std::future<base::Status> done = start();
    // Succeeds even if listen stops early, provided the input fits the pipe, because the fixture
    // still holds the reading end in_[0].
    EXPECT_TRUE(base::writeAll(in_[1], input));
    closeFd(in_[1]);
    const base::Status st = done.get();
    if (outcome) *outcome = st;
    // Only after listen has returned, as it writes here; the close then gives readAll its end of
    // file.
    closeFd(out_[1]);
    return answers.valid() ? answers.get() : "";
  }

  // As pipe2 fills them: index 0 is the reading end, index 1 the writing end.
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  mcp::Server server_{"s", "1"};
  mcp::StdioServer stdio_{server_};
  base::Context stop_ = base::Context().withCancel();
  std::mutex mu_;
  std::vector<std::string> errors_;
};

// No line ending, so each case adds its own. Id 0 must come back as 0 and not be taken for a
// missing id.
constexpr char kPing0[] = R"({"jsonrpc":"2.0","id":0,"method":"ping"})";
constexpr char kPong0[] = R"({"jsonrpc":"2.0","id":0,"result":{}})";
constexpr char kParseError[] =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

TEST_F(StdioTest, AnswersLineByLineUntilEndOfInput) {
  // The bad input holds four lines: "x", an empty one and a lone carriage return fail to parse,
  // while [] is valid JSON but no message and so gets the other text.
  const struct {
    const char* name;
    std::string input;
    std::string output;
  } cases[] = {
      {"one ping", std::string(kPing0) + "\n", std::string(kPong0) + "\n"},
      {"crlf ending", std::string(kPing0) + "\r\n", std::string(kPong0) + "\n"},
      {"last line without line feed is not handled", std::string(kPing0) + "\n" + kPing0,
       std::string(kPong0) + "\n"},
      {"empty input", "", ""},
      {"bad lines do not stop serving", "x\n\n\r\n[]\n" + std::string(kPing0) + "\n",
       std::string(kParseError) + "\n" + kParseError + "\n" + kParseError + "\n" +
           R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})" +
           "\n" + kPong0 + "\n"},
      {"notification gets nothing",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
       "\n" +
           std::string(kPing0) + "\n",
       std::string(kPong0) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    base::Status st;
    EXPECT_EQ(exchange(c.input, &st), c.output);
    EXPECT_TRUE(st.ok());
  }
  // Bad lines are answered to the peer, not logged. errors_ is not cleared between cases, so this
  // covers all of them.
  EXPECT_TRUE(errors_.empty());
}

TEST_F(StdioTest, ManyMalformedLinesThenARequest) {
  std::string input;
  for (int i = 0; i < 1000; ++i) input += "{oops\n";
  input += std::string(kPing0) + "\n";
  const std::string out = exchange(input);
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += std::string(kParseError) + "\n";
  expected += std::string(kPong0) + "\n";
  EXPECT_EQ(out, expected);
}

TEST_F(StdioTest, LargeLineIsHandled) {
  // 8 MiB has to arrive in many reads. The ping sent behind it shows that the next line starts at
  // the right byte.
  const std::string text(8 * 1024 * 1024, 'x');
  const std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":")" +
      text + "\"}}}";
  for (const char* ending : {"\n", "\r\n"}) {
    SCOPED_TRACE(ending[0] == '\r' ? "crlf" : "lf");
    TearDown();
    SetUp();
    const std::string out = exchange(line + ending + kPing0 + "\n");
    EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")" +
                       text + "\"}]}}\n" + kPong0 + "\n");
  }
}

// A line longer than the bound is answered once, with id null, without being read; the next line
// is served. A small bound shows the edges; the real one is tried end to end.
TEST_F(StdioTest, LinesLongerThanTheBoundAreRefused) {
  constexpr std::size_t kBound = 100;
  const std::string refused =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: line )"
      R"(longer than 100 bytes"}})"
      "\n";
  // A ping of exactly `size` bytes, padded with white space before its closing brace.
  const auto pingOf = [](std::size_t size) {
    // kPing0 has 40 bytes, so a size of 100 inserts 60 spaces. A size below 40 would wrap around
    // in the unsigned subtraction.
    std::string ping = kPing0;
    ping.insert(ping.size() - 1, size - ping.size(), ' ');
    return ping;
  };
  const std::string pong = std::string(kPong0) + "\n";
  const std::string longer(3 * 65536 + 7, 'x');
  // The carriage return followed by a space makes 102 bytes, all counted. An overlong last line
  // without a line feed gets no refusal at all.
  const struct {
    const char* name;
    std::string input;
    std::string output;
  } cases[] = {
      {"at the bound", pingOf(kBound) + "\n", pong},
      {"one byte over", pingOf(kBound + 1) + "\n" + kPing0 + "\n", refused + pong},
      // The ending is no part of the text: a carriage return before the line feed is not counted.
      {"at the bound with a CRLF", pingOf(kBound) + "\r\n" + kPing0 + "\r\n", pong + pong},
      {"one byte over with a CRLF", pingOf(kBound + 1) + "\r\n" + kPing0 + "\n", refused + pong},
      {"a carriage return not before the line feed counts",
       pingOf(kBound) + "\r \n" + kPing0 + "\n", refused + pong},
      {"over many reads", longer + "\n" + kPing0 + "\n" + longer + "\n", refused + pong + refused},
      {"one after another", longer + "\n" + longer + "\n" + kPing0 + "\n",
       refused + refused + pong},
      {"a last one without a line feed", std::string(kPing0) + "\n" + longer, pong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    stdio_.setMaxLineBytes(kBound);
    base::Status st;
    EXPECT_EQ(exchange(c.input, &st), c.output);
    EXPECT_TRUE(st.ok());
  }

  // A line at the bound whose carriage return and line feed come in two reads: packets of a
  // socket are read one at a time.
  TearDown();
  SetUp();
  stdio_.setMaxLineBytes(kBound);
  int packets[2];
  // SOCK_SEQPACKET keeps packet borders, so one read can't join the two writes as it could on a
  // pipe.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, packets), 0);
  closeFd(in_[0]);
  closeFd(in_[1]);
  // The sockets take the places of the pipe ends, so exchange and TearDown handle them unchanged.
  in_[0] = packets[0];
  in_[1] = packets[1];
  // 101 bytes without a line feed: already over the bound of 100, but the line may not be refused
  // before the next byte shows whether the carriage return belongs to the ending.
  ASSERT_TRUE(base::writeAll(in_[1], pingOf(kBound) + "\r"));
  EXPECT_EQ(exchange("\n" + std::string(kPing0) + "\n"), pong + pong);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(StdioTest, WriteFailureEndsServing) {
  closeFd(out_[0]);  // the peer stopped reading
  base::Status st;
  (void)exchange(std::string(kPing0) + "\n" + kPing0 + "\n", &st);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to write response: write /dev/stdout: broken pipe");
  // Two pings were sent but one error is logged: serving stops at the first failed write.
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0],
            "Error handling message: failed to write response: write /dev/stdout: broken pipe");
}

TEST_F(StdioTest, ReadFailureEndsServing) {
  // Reading a directory descriptor fails with EISDIR, which gives a dependable read error.
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const base::Status st = start(dir).get();
  ::close(dir);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "read /dev/stdin: is a directory");
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "Error reading input: read /dev/stdin: is a directory");
}

TEST_F(StdioTest, CancellationEndsABlockedRead) {
  std::future<base::Status> done = start();
  // A request is answered, then the loop waits on input that never comes.
  ASSERT_TRUE(base::writeAll(in_[1], std::string(kPing0) + "\n"));
  char buf[256];
  const ssize_t n = ::read(out_[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), std::string(kPong0) + "\n");
  // in_[1] is still open, so end of input can't be what ends the read.
  stop_.cancel();
  const base::Status st = done.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(base::ErrorKind::kCancelled));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(StdioTest, CancelledBeforeStartHandlesNothing) {
  stop_.cancel();
  // The request is already waiting, so the empty output below shows that cancellation is noticed
  // before a line is handled.
  ASSERT_TRUE(base::writeAll(in_[1], std::string(kPing0) + "\n"));
  const base::Status st = start().get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(base::ErrorKind::kCancelled));
  closeFd(out_[1]);
  EXPECT_EQ(readAll(out_[0]), "");
}

}  // namespace
