// `config cursor --write --file F` run again and again while an editor stand-in saves F at a
// random moment of each run, in place (truncate, then write in two parts) or atomically (a new
// file swapped in). Counts what matters: entries of the editor that were lost, successes of ours
// whose entry is not in the file though the editor did not overwrite it, refusals; then pairs of
// identical runs at once, which must both succeed.
//
//   race_bench [--binary PATH] [--runs N] [--seconds S]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kBaseEntries = 40;
constexpr char kOurs[] = "ostrel-pellux";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

json editorDocument(int round, bool withNew) {
  json doc = {{"theme", "dark"}, {"mcpServers", json::object()}};
  for (int i = 0; i < kBaseEntries; ++i) {
    doc["mcpServers"]["editor-" + std::to_string(i)] = {{"command", "/bin/cat"},
                                                        {"args", {std::to_string(round)}}};
  }
  if (withNew) doc["mcpServers"]["new-" + std::to_string(round)] = {{"command", "/bin/true"}};
  return doc;
}

bool hasOurs(const std::string& text) { return text.find(kOurs) != std::string::npos; }

// One save of the editor; exits 1 when the file it overwrote held our entry (then its save took
// ours out, as an editor that does not reload would), else 0.
[[noreturn]] void editorSave(const std::string& file, int round, unsigned seed,
                             unsigned maxDelayUs) {
  std::mt19937 rng(seed);
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % maxDelayUs));
  const std::string text = editorDocument(round, true).dump(2);
  bool displacedOurs = false;
  if (rng() % 2 == 0) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    char buf[65536];
    std::string before;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      before.append(buf, static_cast<std::size_t>(n));
    }
    displacedOurs = hasOurs(before);
    const std::size_t half = text.size() / 2;
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) ::_exit(2);
    if (!writeAll(fd, text.substr(0, half))) ::_exit(2);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    if (!writeAll(fd, text.substr(half))) ::_exit(2);
    ::close(fd);
  } else {
    const std::string temp = file + ".editor";
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << text;
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE) != 0) {
      ::_exit(2);
    }
    displacedOurs = hasOurs(readFile(temp));
    ::unlink(temp.c_str());
  }
  ::_exit(displacedOurs ? 1 : 0);
}

struct Run {
  int status = -1;
  std::string out;
};

pid_t spawnConfig(const std::string& binary, const std::string& file, int outFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, outFd, 2);
  std::vector<std::string> args = {binary, "config", "cursor", "--write", "--file", file};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

Run finish(pid_t pid, const std::string& outPath) {
  Run r;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  }
  r.out = readFile(outPath);
  return r;
}

struct Figures {
  int runs = 0, successes = 0, refusals = 0, editorLost = 0, oursLost = 0, overwritten = 0;
  int pairs = 0, pairFailures = 0;
};

// Every base entry of the editor and its new one are in the file, and ours unless the editor's
// own save took it out.
void judge(const std::string& text, int round, const Run& ours, bool editorTookOurs, Figures& f) {
  ++f.runs;
  json doc = json::parse(text, nullptr, false);
  const json servers = doc.is_object() && doc.contains("mcpServers") ? doc["mcpServers"] : json();
  bool editorKept = servers.is_object() && servers.contains("new-" + std::to_string(round));
  for (int i = 0; editorKept && i < kBaseEntries; ++i) {
    editorKept = servers.contains("editor-" + std::to_string(i));
  }
  const bool oursThere = servers.is_object() && servers.contains(kOurs);
  if (!editorKept) ++f.editorLost;
  if (ours.status == 0) {
    ++f.successes;
    if (!oursThere && !editorTookOurs) ++f.oursLost;
    if (!oursThere && editorTookOurs) ++f.overwritten;
  } else {
    ++f.refusals;
  }
  if (!editorKept || (ours.status == 0 && !oursThere && !editorTookOurs)) {
    std::fprintf(stderr, "round %d: lost (exit %d): %s", round, ours.status, ours.out.c_str());
  }
}

// The editor saves at a random moment within about one run of ours, however long a run takes
// on this machine: `runUs` is the running mean of our runs' durations.
void raceRound(const std::string& binary, const std::string& dir, int round, std::mt19937& rng,
               double& runUs, Figures& f) {
  const std::string file = dir + "/mcp.json";
  const std::string outPath = dir + "/out.txt";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << editorDocument(round, false).dump(2);
  const auto seed = static_cast<unsigned>(rng());
  const pid_t editor = ::fork();
  if (editor == 0) editorSave(file, round, seed, static_cast<unsigned>(runUs * 1.2) + 1);
  const Clock::time_point start = Clock::now();
  const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t ours = spawnConfig(binary, file, outFd);
  ::close(outFd);
  const Run run = finish(ours, outPath);
  const double took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  runUs = runUs * 0.8 + took * 0.2;
  int editorStatus = 0;
  ::waitpid(editor, &editorStatus, 0);
  const int editorExit = WIFEXITED(editorStatus) ? WEXITSTATUS(editorStatus) : 2;
  if (editorExit == 2) std::fprintf(stderr, "round %d: the editor failed\n", round);
  judge(readFile(file), round, run, editorExit == 1, f);
}

// Two identical runs at once: both succeed, and the file holds our entry once.
void pairRound(const std::string& binary, const std::string& dir, int round, Figures& f) {
  const std::string file = dir + "/mcp.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << editorDocument(round, false).dump(2);
  const std::string outA = dir + "/a.txt", outB = dir + "/b.txt";
  const int fa = ::open(outA.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int fb = ::open(outB.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t a = spawnConfig(binary, file, fa);
  const pid_t b = spawnConfig(binary, file, fb);
  ::close(fa);
  ::close(fb);
  const Run ra = finish(a, outA), rb = finish(b, outB);
  ++f.pairs;
  const json doc = json::parse(readFile(file), nullptr, false);
  const bool there = doc.is_object() && doc["mcpServers"].contains(kOurs);
  if (ra.status != 0 || rb.status != 0 || !there) {
    ++f.pairFailures;
    std::fprintf(stderr, "pair %d: %d %d: %s%s", round, ra.status, rb.status, ra.out.c_str(),
                 rb.out.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = PELLUX_SERVER_BINARY;
  int runs = 300;
  double seconds = 120;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--binary") binary = argv[i + 1];
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  std::string pattern = (fs::temp_directory_path() / "pellux-race-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string dir = pattern;
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("ZEL_CLIENT_ID", "id", 1);
  ::setenv("ZEL_PROJECT_ID", "project", 1);

  std::mt19937 rng(12345);
  Figures f;
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  double runUs = 40000;
  for (int round = 0; round < runs && Clock::now() < end; ++round) {
    raceRound(binary, dir, round, rng, runUs, f);
  }
  for (int round = 0; round < runs / 3 && Clock::now() < end; ++round) {
    pairRound(binary, dir, round, f);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf(
      "race with an editor: runs %d, successes %d, refusals %d, losses %d (editor entries lost "
      "%d, successes of ours not in the file %d); our entry overwritten by the editor's later "
      "save %d\n",
      f.runs, f.successes, f.refusals, f.editorLost + f.oursLost, f.editorLost, f.oursLost,
      f.overwritten);
  std::printf("identical runs at once: pairs %d, pairs with a failure %d\n", f.pairs,
              f.pairFailures);
  std::printf("mean run of ours: %.0f ms\n", runUs / 1000);
  return f.editorLost + f.oursLost + f.pairFailures == 0 ? 0 : 1;
}
