/*
 * Runs the built server as a real process and checks what a client or a shell would see: exit
 * status, standard output, standard error and log file. Each test starts its own child, sends
 * JSON-RPC requests as lines and compares the answers, mostly byte for byte. Time stamps differ
 * from run to run, so text that holds them is matched by pattern or has them stripped. Tests that
 * send a signal first wait until the child has reached a known point, then call finish() with
 * standard input left open, so that end of input cannot be what stops the server.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/child.h"
#include "support/files.h"

namespace {

using e2e::Child;
using e2e::Outcome;
using testsupport::readFile;

constexpr char kBanner[] = "Ostrel Pellux MCP Server running on stdio\n";
constexpr char kStdioUsageStart[] = "Usage:\n  ostrel-pellux-mcp-server stdio [flags]\n";
// Matches a stamp such as "2001/02/03 04:05:06 " at the start of the text, so the rest can be
// compared exactly.
const std::regex kDatePrefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");

// Has no line feed at its end: the caller adds the terminator, which is itself part of what is
// tested.
std::string initialize(const std::string& version) {
  return R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
         version + R"(","capabilities":{},"clientInfo":{"name":"e2e","version":"0"}}})";
}
// `version` is the revision the server settles on, which need not be the one asked for.
std::string initializeAnswer(const std::string& version) {
  return R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":")" + version +
         R"(","capabilities":{"resources":{"subscribe":true,"listChanged":true},"tools":)"
         R"({"listChanged":true}},"serverInfo":{"name":"ostrel-pellux-mcp-server","version":)"
         R"("1.0.0"}}})";
}

// The state letter of /proc/<pid>/stat ('S' while asleep in a system call); 0 when unreadable.
char processState(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The command name stands in parentheses and may hold spaces or parentheses itself, so the last
  // ')' is the one to trust. In "123 (name) S 1" it is at index 9 and the state letter at 11.
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

TEST(StartupTest, MandatoryVariables) {
  {
    SCOPED_TRACE("all unset");
    // The temporary Child lives until the end of the statement, and finish() returns its results
    // by value, so `r` stays valid.
    const Outcome r = Child({"stdio"}, e2e::baseEnv()).finish();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ZEL_CLIENT_ID is not set\n");
    EXPECT_EQ(r.err.rfind(std::string("Error: ZEL_CLIENT_ID is not set\n") + kStdioUsageStart, 0),
              0u)
        << r.err;
    // Only the first missing variable is reported, though the secret is unset as well.
    EXPECT_EQ(r.err.find("SECRET"), std::string::npos);
  }
  {
    SCOPED_TRACE("project empty");
    const std::string log = e2e::tempDir("mandatory") + "/never.log";
    const Outcome r =
        Child({"stdio", "--log-file", log},
              e2e::baseEnv({"ZEL_CLIENT_ID=i", "ZEL_CLIENT_SECRET=s", "ZEL_PROJECT_ID="}))
            .finish();
    EXPECT_EQ(r.status, 1);
    // An empty value is reported just like an unset one.
    EXPECT_EQ(r.out, "ZEL_PROJECT_ID is not set\n");
    EXPECT_EQ(r.err.rfind("Error: ZEL_PROJECT_ID is not set\n", 0), 0u) << r.err;
    // The variables are checked before the log file is opened, so a refused start leaves no file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(log));
  }
}

TEST(StartupTest, VersionHelpAndUnknownCommand) {
  Outcome r = Child({"--version"}, e2e::baseEnv()).finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out,
      "Ostrel Pellux MCP Server\nVersion: 1.0.0\nCommit: \nBuild Date: 1970-01-01T00:00:01Z\n");
  EXPECT_EQ(r.err, "");

  // No command at all prints the help text and counts as success.
  r = Child({}, e2e::baseEnv()).finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("A Ostrel Pellux MCP server that handles various tools and resources.\n\n"
                        "Usage:\n",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(r.err, "");

  r = Child({"stdio", "--help"}, e2e::baseEnv()).finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(kStdioUsageStart), std::string::npos) << r.out;

  // The mandatory variables are set here, so the failure can come only from the command name.
  r = Child({"serve"}, e2e::serveEnv()).finish();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "unknown command \"serve\" for \"ostrel-pellux-mcp-server\"\n");
  EXPECT_EQ(r.err,
            "Error: unknown command \"serve\" for \"ostrel-pellux-mcp-server\"\n"
            "Run 'ostrel-pellux-mcp-server --help' for usage.\n");
}

TEST(StartupTest, LogFileInMissingDirectory) {
  const std::string log = e2e::tempDir("missing") + "/no/such/dir/a.log";
  // The flag stands before the command here and after it in other tests; both places work.
  const Outcome r = Child({"--log-file", log, "stdio"}, e2e::serveEnv()).finish();
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_search(r.err, kDatePrefix)) << r.err;
  // The stamp has been checked on its own above, so the remainder is compared whole, path
  // included.
  EXPECT_EQ(std::regex_replace(r.err, kDatePrefix, ""),
            "Failed to initialize logger:failed to open log file: open " + log +
                ": no such file or directory\n");
}

TEST(StartupTest, MissingStandardDescriptorsAreFilled) {
  const std::string ping = std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + "\n";
  {
    SCOPED_TRACE("no standard input: it has ended");
    // The child starts with descriptor 0 closed. It must still print its banner and end with
    // status 0, as if its input had simply run out.
    const Outcome r = Child({"stdio"}, e2e::serveEnv(), false, 0).finish();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kBanner);
  }
  {
    SCOPED_TRACE("no standard output: the first answer cannot be written");
    const std::string log = e2e::tempDir("no-output") + "/server.log";
    // Two requests go in, but the patterns below allow for a single failure: the server stops at
    // the first answer it cannot write.
    const Outcome r =
        Child({"stdio", "--log-file", log}, e2e::serveEnv(), false, 1).finish(ping + ping);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    const std::string failure = "failed to write response: write /dev/stdout: bad file descriptor";
    const std::regex err(std::string(kBanner) + R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" +
                         "failed to run stdio server:error running server: " + failure + "\n");
    EXPECT_TRUE(std::regex_match(r.err, err)) << r.err;
    // With a log file given, the handling error goes there, while the final "failed to run" line
    // goes to standard error with a date stamp.
    const std::regex entry(R"(time=\S+ level=info msg="stdioserverError handling message: )" +
                           failure + "\"\n");
    const std::string text = readFile(log).value_or("");
    EXPECT_TRUE(std::regex_match(text, entry)) << text;
  }
  {
    SCOPED_TRACE("no standard error: diagnostics are discarded");
    const std::string log = e2e::tempDir("no-error") + "/server.log";
    const Outcome r = Child({"stdio", "--log-file", log}, e2e::serveEnv(), false, 2).finish(ping);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":1,"result":{}})"
                     "\n");
    // Comparing the optional itself, without value_or(), also requires that the file exists; a log
    // that was never created would not equal "".
    EXPECT_EQ(readFile(log), "") << "the banner is no log entry";
  }
}

TEST(StartupTest, StopSignalWhileStartUpWaitsIsACleanStop) {
  // Opening a FIFO for writing blocks until it has a reader, which holds start-up at a known point
  // for as long as the test needs.
  const std::string fifo = e2e::tempDir("fifo") + "/server.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Child child({"stdio", "--log-file", fifo}, e2e::serveEnv());
  // Start-up sleeps nowhere but in opening the log file, which waits for a reader.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls until the child sleeps. A signal sent sooner could arrive before the server is ready to
  // handle it.
  while (processState(child.pid()) != 'S' && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(processState(child.pid()), 'S');
  child.signal(SIGTERM);
  // The signal is sent before this open, so it reaches the child while start-up still waits. With
  // O_NONBLOCK a read-only open of a FIFO returns at once instead of waiting for a writer.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the open go on
  ASSERT_GE(reader, 0);
  // Standard input stays open: only the signal can end serving.
  const Outcome r = child.finish("", false);
  // Read after the child has ended: its writing end is closed by then, so the loop stops at end of
  // file. `reader` had to stay open until now, or the log entry would have had nowhere to go.
  std::string logged;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(reader, buf, sizeof buf)) > 0) logged.append(buf, static_cast<std::size_t>(n));
  ::close(reader);
  EXPECT_TRUE(r.exited) << "ended by the signal itself";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  const std::regex entry(R"(time=\S+ level=info msg="shutting down server\.\.\."\n)");
  EXPECT_TRUE(std::regex_match(logged, entry)) << logged;
}

TEST(ServingTest, EndOfInputEndsCleanly) {
  // Extra words after "stdio" change nothing.
  const Outcome r =
      Child({"stdio", "extra", "words"}, e2e::serveEnv())
          .finish(initialize("2024-11-05") + "\n" + R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  // The last line had no line feed: not answered. The banner never reaches standard output.
  EXPECT_EQ(r.out, initializeAnswer("2024-11-05") + "\n");
  EXPECT_EQ(r.err, kBanner) << "no log entry on a clean end";
}

TEST(ServingTest, InitializeVersionsAndBadInput) {
  // A revision that initialize does not offer, 2025-06-18, is answered with 2025-03-26. The first
  // line ends in CR LF and the second in LF, and both are accepted.
  std::string input = initialize("2025-06-18") + "\r\n" + initialize("2025-03-26") + "\n";
  std::string expected =
      initializeAnswer("2025-03-26") + "\n" + initializeAnswer("2025-03-26") + "\n";
  // Even rounds send an empty array and odd ones broken JSON, each with its own message. A
  // thousand in a row must neither end the session nor lose an answer.
  for (int i = 0; i < 1000; ++i) {
    input += i % 2 ? "{not json\n" : "[]\n";
    expected += std::string(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":")") +
                (i % 2 ? "Parse error" : "Failed to parse message") + "\"}}\n";
  }
  // After all the bad lines two sound requests follow, one with a string id and one with the
  // number 0, which must not be taken for a missing id.
  input += R"({"jsonrpc":"2.0","id":"s","method":"server/discover"})"
           "\n"
           R"({"jsonrpc":"2.0","id":0,"method":"tools/list"})"
           "\n";
  expected +=
      R"({"jsonrpc":"2.0","id":"s","error":{"code":-32602,"message":"Invalid params: params lacks _meta"}})"
      "\n";
  const Outcome r = Child({"stdio"}, e2e::serveEnv()).finish(input);
  EXPECT_EQ(r.status, 0);
  // The parse below takes whatever follows `expected`, so a wrong start has to stop the test here.
  // Only the first 2000 bytes are printed, as the output is long.
  ASSERT_EQ(r.out.rfind(expected, 0), 0u) << r.out.substr(0, 2000);
  EXPECT_EQ(r.err, kBanner);

  // The last answer lists the registered tools in byte order of their names.
  const nlohmann::json list = nlohmann::json::parse(r.out.substr(expected.size()));
  EXPECT_EQ(list["id"], 0);
  std::vector<std::string> names;
  for (const auto& tool : list["result"]["tools"]) names.push_back(tool["name"]);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << list.dump();
  // The whole list fits in one answer, so there is no cursor to go on from.
  EXPECT_FALSE(list["result"].contains("nextCursor"));
}

TEST(ServingTest, LineOf64MiB) {
  const std::string pad(64 * 1024 * 1024, 'x');
  // The first id is 2^53 + 1, which a double cannot hold: it would come back as 9007199254740992.
  // The padding alone fills 64 MiB, so the whole line is somewhat longer and must still be
  // accepted.
  const std::string input =
      R"({"jsonrpc":"2.0","id":9007199254740993,"method":"ping","params":{"pad":")" + pad +
      "\"}}\r\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n";
  const Outcome r = Child({"stdio"}, e2e::serveEnv()).finish(input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":9007199254740993,"result":{}})"
                   "\n"
                   R"({"jsonrpc":"2.0","id":2,"result":{}})"
                   "\n");
}

TEST(ServingTest, WideLinesOf64MiBAreRefusedBeforeParsing) {
  // Millions of values would take gigabytes once read (the figures: bench/lines).
  const std::size_t size = 64 * 1024 * 1024;
  // Each round adds three bytes and one empty object, about 22 million in all; the flat array
  // below gains one number per two bytes, about 33 million.
  std::string wide = R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"a":[{})";
  while (wide.size() < size) wide += ",{}";
  std::string flat = "[1";
  while (flat.size() < size) flat += ",1";
  // The closing brackets make both lines valid JSON, so it is their number of values that gets
  // them refused, not their syntax. The ping after them shows that the server goes on serving.
  const std::string input =
      wide + "]}}\n" + flat + "]\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n";
  const Outcome r = Child({"stdio"}, e2e::serveEnv()).finish(input);
  EXPECT_EQ(r.status, 0);
  // The id is null even for the first line, which has id 1: the line is turned down before its id
  // is read.
  const std::string refused =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"
      "\n";
  EXPECT_EQ(r.out, refused + refused + R"({"jsonrpc":"2.0","id":2,"result":{}})" + "\n");
}

TEST(ServingTest, LineBeyondTheBoundIsRefusedUnread) {
  // The bound leaves room for 64 MiB of text and its envelope (LineOf64MiB); a line a byte
  // longer is refused without being read, and what follows is served, string ids as they came.
  const std::string over(64 * 1024 * 1024 + 64 * 1024 + 1, 'x');
  const std::string input = over + "\n" + R"({"jsonrpc":"2.0","id":"\ud800","method":"ping"})" +
                            "\n" + over + "\r\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" +
                            "\n";
  const Outcome r = Child({"stdio"}, e2e::serveEnv()).finish(input);
  EXPECT_EQ(r.status, 0);
  // The code is -32600 here, where the wide lines, which are within the bound, get -32700.
  const std::string refused =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: line )"
      R"(longer than 67174400 bytes"}})"
      "\n";
  EXPECT_EQ(r.out, refused + R"({"jsonrpc":"2.0","id":"\ud800","result":{}})" + "\n" + refused +
                       R"({"jsonrpc":"2.0","id":2,"result":{}})" + "\n");
}

TEST(ServingTest, VersionOf64MiBIsEchoedCut) {
  const std::string version(64 * 1024 * 1024, '9');
  const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":)"
                            R"({"io.modelcontextprotocol/protocolVersion":")" +
                            version + R"("}}})" + "\n";
  const Outcome r = Child({"stdio"}, e2e::serveEnv()).finish(input);
  EXPECT_EQ(r.status, 0);
  // Of the 67108864 nines only the first 64 come back, so a huge request cannot cause an equally
  // huge answer.
  EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported )"
                   R"(protocol version","data":{"supported":["2026-07-28","2025-03-26",)"
                   R"("2024-11-05"],"requested":")" +
                       std::string(64, '9') + R"("}}})" + "\n");
}

TEST(ServingTest, StopSignalWhileIdle) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Child child({"stdio"}, e2e::serveEnv());
    // The banner marks the end of start-up; without this wait the signal could arrive earlier and
    // test something else.
    ASSERT_TRUE(child.waitForStderr(kBanner));
    child.signal(sig);
    // Standard input stays open: the loop is blocked reading when the signal comes.
    const Outcome r = child.finish("", false);
    EXPECT_TRUE(r.exited) << "ended by the signal itself";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The entry follows the banner on standard error because no log file was given.
    const std::regex entry(std::string(kBanner) +
                           R"(time=\S+ level=info msg="shutting down server\.\.\."\n$)");
    EXPECT_TRUE(std::regex_match(r.err, entry)) << r.err;
  }
}

TEST(ServingTest, LogFileIsAppendedTo) {
  const std::string log = e2e::tempDir("append") + "/server.log";
  // The temporary stream is closed at the end of this statement, so the line is in the file before
  // the child opens it.
  std::ofstream(log) << "earlier line\n";
  Child child({"stdio", "--log-file", log}, e2e::serveEnv());
  ASSERT_TRUE(child.waitForStderr(kBanner));
  child.signal(SIGTERM);
  const Outcome r = child.finish("", false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kBanner) << "entries go to the file only";
  // The earlier line must still stand in front, which fails if the server truncates the file.
  const std::regex content(
      R"(earlier line\ntime=\S+ level=info msg="shutting down server\.\.\."\n)");
  const std::string text = readFile(log).value_or("");
  EXPECT_TRUE(std::regex_match(text, content)) << text;
}

TEST(ServingTest, ClosedStdoutIsAWriteFailure) {
  // Descriptor 1 is open here but its reader is gone, hence "broken pipe" where a missing
  // descriptor gives "bad file descriptor". Child ignores SIGPIPE before it spawns, and an ignored
  // signal stays ignored across exec, so the write can return an error instead of ending the
  // process.
  Child child({"stdio"}, e2e::serveEnv(), /*closedStdout=*/true);
  const Outcome r = child.finish(std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + "\n");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  const std::string failure = "failed to write response: write /dev/stdout: broken pipe";
  // Without a log file both reports land on standard error: first the log entry with its "time="
  // field, then the final line with its date prefix.
  const std::regex expected(std::string(kBanner) +
                            R"(time=\S+ level=info msg="stdioserverError handling message: )" +
                            failure + R"("\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" +
                            "failed to run stdio server:error running server: " + failure + "\n");
  EXPECT_TRUE(std::regex_match(r.err, expected)) << r.err;
}

}  // namespace

namespace {

TEST(ServingTest, ClientThatCannotBeBuiltStopsBeforeServing) {
  // "sometimes" is not an accepted value, so building the client fails. The ping waiting on
  // standard input must go unanswered.
  const Outcome r = Child({"stdio"}, e2e::serveEnv({"ZEL_API_TLS=sometimes"}))
                        .finish(std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + "\n");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("running on stdio"), std::string::npos) << "no banner";
  const std::string line = std::regex_replace(r.err, kDatePrefix, "");
  // A prefix test, as the reason that follows is left open.
  EXPECT_EQ(line.rfind("failed to run stdio server:failed to create pellux client: ", 0), 0u)
      << r.err;
  // Exactly one line feed means one line of error, with no usage text after it.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
