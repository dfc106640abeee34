// `config cursor --write --file F` started 1, 2, 3 and 4 times at once while an editor stand-in
// saves F at a random moment of the round, in place (truncate, then write in two parts) or
// atomically (a new file renamed over F), or does not save at all; two spinning processes keep
// the machine busy unless --idle is given. For each number of runs and each kind of save it
// counts:
//   runs     the runs started
//   ok       runs that exited 0
//   refused  runs that exited non-zero (each says why)
//   lost     rounds that lost a save: the editor's save is not in F, or a run said our entry is
//            there though it is not and the editor's own save did not take it out
//   liar     runs that exited 0 in a round that lost a save (success reported over a loss)
//   overwr.  rounds whose editor save, made without reading F again, took our entry out: the
//            editor's right, not a loss
//   left     temporary files found beside F after the round
// Exit status 1 when any round lost a save.
//
//   race_bench [--binary PATH] [--rounds N] [--seconds S] [--idle]
#include <fcntl.h>
#include <signal.h>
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
constexpr int kMostRuns = 4;

enum class Save { kNone, kInPlace, kAtomic };

const char* saveName(Save save) {
  switch (save) {
    case Save::kNone:
      return "no save";
    case Save::kInPlace:
      return "in place";
    case Save::kAtomic:
      return "atomic";
  }
  return "";
}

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
[[noreturn]] void editorSave(const std::string& file, Save save, int round, unsigned seed,
                             unsigned maxDelayUs) {
  std::mt19937 rng(seed);
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % maxDelayUs));
  const std::string text = editorDocument(round, true).dump(2);
  bool displacedOurs = false;
  if (save == Save::kInPlace) {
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

struct Run {
  int status = -1;
  std::string out;
};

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
  int rounds = 0, runs = 0, ok = 0, refused = 0, lost = 0, liar = 0, overwritten = 0, left = 0;
  double roundUs = 40000;  // running mean of a round's duration, for the editor's moment
};

int temporariesIn(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".mcp.json-", 0) == 0) ++n;
  }
  return n;
}

// The editor's save is in the file (every base entry and its new one), and ours is there unless
// the editor's own save took it out.
void judge(const std::string& dir, int round, Save save, const std::vector<Run>& runs,
           bool editorTookOurs, Figures& f) {
  const std::string text = readFile(dir + "/mcp.json");
  const json doc = json::parse(text, nullptr, false);
  const json servers = doc.is_object() && doc.contains("mcpServers") ? doc["mcpServers"] : json();
  bool editorKept = servers.is_object() &&
                    (save == Save::kNone || servers.contains("new-" + std::to_string(round)));
  for (int i = 0; editorKept && i < kBaseEntries; ++i) {
    editorKept = servers.contains("editor-" + std::to_string(i));
  }
  const bool oursThere = servers.is_object() && servers.contains(kOurs);
  int ok = 0;
  for (const Run& r : runs) ok += r.status == 0 ? 1 : 0;
  const bool lost = !editorKept || (ok > 0 && !oursThere && !editorTookOurs);
  ++f.rounds;
  f.runs += static_cast<int>(runs.size());
  f.ok += ok;
  f.refused += static_cast<int>(runs.size()) - ok;
  f.overwritten += !oursThere && editorTookOurs ? 1 : 0;
  f.left += temporariesIn(dir);
  if (!lost) return;
  ++f.lost;
  f.liar += ok;
  std::fprintf(stderr, "%zu at once, %s, round %d: lost (%s)\n", runs.size(), saveName(save), round,
               editorKept ? "our entry" : "the editor's save");
  for (const Run& r : runs) std::fprintf(stderr, "  exit %d: %s", r.status, r.out.c_str());
}

// `count` runs started together, and the editor's save at a random moment within about one round.
void raceRound(const std::string& binary, const std::string& dir, int count, Save save, int n,
               std::mt19937& rng, Figures& f) {
  for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
  const std::string file = dir + "/mcp.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << editorDocument(n, false).dump(2);
  const auto seed = static_cast<unsigned>(rng());
  pid_t editor = -1;
  if (save != Save::kNone) {
    editor = ::fork();
    if (editor == 0) editorSave(file, save, n, seed, static_cast<unsigned>(f.roundUs * 1.2) + 1);
  }
  const Clock::time_point start = Clock::now();
  std::vector<pid_t> pids;
  std::vector<std::string> outs;
  for (int i = 0; i < count; ++i) {
    outs.push_back(dir + "/out-" + std::to_string(i) + ".txt");
    const int fd = ::open(outs.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pids.push_back(spawnConfig(binary, file, fd));
    ::close(fd);
  }
  std::vector<Run> runs;
  for (int i = 0; i < count; ++i)
    runs.push_back(finish(pids[static_cast<std::size_t>(i)], outs[static_cast<std::size_t>(i)]));
  const double took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  f.roundUs = f.roundUs * 0.8 + took * 0.2;
  int editorExit = 0;
  if (editor > 0) {
    int status = 0;
    ::waitpid(editor, &status, 0);
    editorExit = WIFEXITED(status) ? WEXITSTATUS(status) : 2;
  }
  if (editorExit == 2) std::fprintf(stderr, "round %d: the editor failed\n", n);
  for (const std::string& o : outs) fs::remove(o);
  judge(dir, n, save, runs, editorExit == 1, f);
}

// Processes that keep both cores busy, so that runs are preempted at any point.
std::vector<pid_t> startSpinners(int count) {
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = PELLUX_SERVER_BINARY;
  int rounds = 100;
  double seconds = 600;
  bool idle = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--idle") idle = true;
    if (i + 1 == argc) break;
    if (flag == "--binary") binary = argv[i + 1];
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  std::string pattern = (fs::temp_directory_path() / "pellux-race-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string dir = pattern;
  const std::string work = dir + "/work";
  fs::create_directory(work);
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("ZEL_CLIENT_ID", "id", 1);
  ::setenv("ZEL_PROJECT_ID", "project", 1);

  const std::vector<pid_t> spinners = startSpinners(idle ? 0 : 2);
  std::mt19937 rng(12345);
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  std::printf("%s; %d rounds each\n", idle ? "idle machine" : "two spinning processes", rounds);
  std::printf("at once  save      runs    ok  refused  lost  liar  overwr.  left  mean round\n");
  int lost = 0;
  for (int count = 1; count <= kMostRuns; ++count) {
    for (const Save save : {Save::kNone, Save::kInPlace, Save::kAtomic}) {
      Figures f;
      for (int n = 0; n < rounds && Clock::now() < end; ++n) {
        raceRound(binary, work, count, save, n, rng, f);
      }
      std::printf("%7d  %-8s %5d %5d %8d %5d %5d %8d %5d %8.0f ms\n", count, saveName(save), f.runs,
                  f.ok, f.refused, f.lost, f.liar, f.overwritten, f.left, f.roundUs / 1000);
      std::fflush(stdout);
      lost += f.lost;
    }
  }
  for (const pid_t pid : spinners) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return lost == 0 ? 0 : 1;
}
