#include "dataset.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/time.h"

namespace sandbox {
namespace {

using json = nlohmann::ordered_json;

// The moment the sample project's "now" is pinned to, so answers never depend on the clock.
constexpr std::int64_t kNowUnix = 1796040000;  // 2026-11-30T12:00:00Z
constexpr int kEventCount = 320;

// splitmix64: small, fast and the same on every platform (unlike <random>'s distributions).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // 0 <= result < n
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  std::string hex(std::size_t digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    while (out.size() < digits) {
      out.push_back(kDigits[below(16)]);
    }
    return out;
  }

 private:
  std::uint64_t state_;
};

struct Weighted {
  const char* value;
  int weight;
};

const char* pick(Rng& rng, std::span<const Weighted> options) {
  int total = 0;
  for (const auto& o : options) total += o.weight;
  auto roll = static_cast<int>(rng.below(static_cast<std::size_t>(total)));
  for (const auto& o : options) {
    if (roll < o.weight) return o.value;
    roll -= o.weight;
  }
  return options.back().value;
}

std::string timeText(std::int64_t unix) {
  return base::formatRFC3339(base::Time{unix, 0, 0}, false);
}

struct SourceSpec {
  const char* name;
  const char* type;
  const char* url;
  const char* detector;
  bool monitored;
  bool completedSetup;
  bool managed;
  std::int64_t createdDaysAgo;
};

const SourceSpec kSources[] = {
    {"acme-github", "github_cloud", "https://github.com/acme-corp", "zel", true, true, false, 620},
    {"acme-gitlab", "gitlab_onprem", "https://gitlab.acme.internal", "zel", true, true, false, 540},
    {"acme-confluence", "confluence_cloud", "https://acme.atlassian.net/wiki", "zel", true, true,
     false, 480},
    {"acme-jira", "jira_cloud", "https://acme.atlassian.net", "zel", true, true, false, 470},
    {"acme-slack", "slack", "https://acme.slack.com", "zel", true, true, false, 300},
    {"build-agents", "github_enterprise", "https://github.acme.internal", "agent", true, true,
     false, 210},
    {"developer-cli", "bitbucket_server", "https://bitbucket.acme.internal", "cli", false, false,
     false, 45},
    // Managed by the platform itself; searches exclude it.
    {"platform-archive", "github_cloud", "https://github.com/acme-archive", "zel", true, true, true,
     700},
};

struct ResourceSpec {
  const char* source;  // data source name
  const char* name;
  const char* visibility;
  const char* state = "created";
  bool managed = false;
  bool monitored = true;
};

const ResourceSpec kResources[] = {
    {"acme-github", "payments-service", "cloud_private"},
    {"acme-github", "web-frontend", "cloud_public"},
    {"acme-github", "infra-terraform", "cloud_private"},
    {"acme-github", "mobile-app", "cloud_private"},
    {"acme-github", "docs-site", "cloud_public"},
    {"acme-github", "data-pipeline", "cloud_private"},
    {"acme-github", "auth-gateway", "cloud_private"},
    {"acme-github", "ml-experiments", "cloud_public", "created", false, false},
    {"acme-gitlab", "billing-core", "self_managed_private"},
    {"acme-gitlab", "legacy-erp", "self_managed_private"},
    {"acme-gitlab", "ops-scripts", "self_managed_public"},
    {"acme-gitlab", "internal-tools", "self_managed_private"},
    {"acme-gitlab", "warehouse-etl", "self_managed_private"},
    {"acme-confluence", "ENG", "cloud_private"},
    {"acme-confluence", "OPS", "cloud_private"},
    {"acme-confluence", "HR", "cloud_private"},
    {"acme-confluence", "SALES", "unknown"},
    {"acme-confluence", "SEC", "cloud_private"},
    {"acme-jira", "PAY", "cloud_private"},
    {"acme-jira", "WEB", "cloud_private"},
    {"acme-jira", "INFRA", "cloud_private"},
    {"acme-jira", "SUP", "unknown"},
    {"acme-slack", "dev", "cloud_public"},
    {"acme-slack", "ops-alerts", "cloud_private"},
    {"acme-slack", "general", "cloud_public"},
    {"acme-slack", "incidents", "cloud_private"},
    {"acme-slack", "random", "cloud_public"},
    {"build-agents", "firmware", "self_managed_private"},
    {"build-agents", "release-tools", "self_managed_private"},
    {"build-agents", "ci-config", "self_managed_public"},
    {"build-agents", "vault-poc", "self_managed_private"},
    {"developer-cli", "analytics", "self_managed_private"},
    {"developer-cli", "reporting", "self_managed_private"},
    // Not part of any answer: removed from the project, or managed by the platform.
    {"acme-github", "old-website", "cloud_public", "deleted"},
    {"acme-gitlab", "sunset-crm", "self_managed_private", "deleted"},
    {"platform-archive", "archived-monolith", "cloud_private", "created", true},
};

const SourceSpec& sourceNamed(const std::string& name) {
  for (const auto& s : kSources) {
    if (name == s.name) return s;
  }
  return kSources[0];
}

bool isGit(std::string_view type) {
  return type.starts_with("github") || type.starts_with("gitlab") ||
         type.starts_with("bitbucket") || type.starts_with("azure") || type.starts_with("gerrit");
}

std::string resourceUri(const SourceSpec& s, const ResourceSpec& r) {
  std::string type = s.type;
  if (type == "confluence_cloud") return std::string(s.url) + "/spaces/" + r.name;
  if (type == "jira_cloud") return std::string(s.url) + "/browse/" + r.name;
  if (type == "slack") return std::string(s.url) + "/channels/" + r.name;
  return std::string(s.url) + "/" + r.name;
}

const char* sourceName(std::string_view detector) {
  if (detector == "agent") return "AGENT_SCAN";
  if (detector == "cli") return "CLI_SCAN";
  return "ZEL_CLOUD_SCAN";
}

const Weighted kStates[] = {{"ACTIVE", 55},   {"TRIAGED", 12},      {"FALSE_POSITIVE", 10},
                            {"RESOLVED", 15}, {"NOT_IMPORTANT", 5}, {"DELETED", 3}};
const Weighted kSecretTypes[] = {{"password", 22},     {"api_key", 16},
                                 {"access_token", 12}, {"aws_access_key", 8},
                                 {"private_key", 6},   {"github_token", 8},
                                 {"slack_webhook", 5}, {"database_connection_string", 7},
                                 {"jwt_secret", 5},    {"credential", 11}};
const Weighted kPiiTypes[] = {{"email_address", 45},
                              {"phone_number", 25},
                              {"credit_card_number", 15},
                              {"social_security_number", 15}};
const Weighted kLanguageTypes[] = {
    {"blacklist", 35}, {"whitelist", 35}, {"master", 20}, {"slave", 10}};
const Weighted kActiveness[] = {{"active", 40}, {"inactive", 35}, {"unknown", 25}};
const char* const kDevelopers[] = {"alice.nguyen", "bob.schmidt",   "carla.rossi", "dev.patel",
                                   "emil.larsen",  "fatima.haddad", "george.kim",  "hana.sato",
                                   "ivan.petrov",  "julia.santos"};

const char* severityFor(Rng& rng, std::string_view category, std::string_view type) {
  if (category == "non_inclusive_language") {
    return rng.chance(70) ? "info" : "low";
  }
  if (category == "pii") {
    if (type == "credit_card_number" || type == "social_security_number") {
      return rng.chance(60) ? "high" : "critical";
    }
    return rng.chance(60) ? "medium" : "low";
  }
  if (type == "private_key" || type == "aws_access_key" || type == "database_connection_string") {
    return rng.chance(65) ? "critical" : "high";
  }
  if (type == "password" || type == "github_token" || type == "access_token") {
    const Weighted w[] = {{"critical", 15}, {"high", 45}, {"medium", 30}, {"low", 10}};
    return pick(rng, w);
  }
  const Weighted w[] = {{"high", 25}, {"medium", 45}, {"low", 30}};
  return pick(rng, w);
}

std::string filePathFor(Rng& rng, std::string_view type) {
  static const char* const kSecretFiles[] = {
      "config/settings.yaml", ".env",
      "deploy/values.yaml",   "src/main/resources/app.properties",
      "scripts/deploy.sh",    "docker-compose.yml",
      "terraform/main.tf",    "src/config.ts"};
  static const char* const kOtherFiles[] = {"README.md", "docs/onboarding.md", "src/models/user.py",
                                            "tests/fixtures/customers.csv"};
  if (type == "private_key") return "keys/deploy_" + rng.hex(4) + ".pem";
  if (type == "email_address" || type == "phone_number" || type == "credit_card_number" ||
      type == "social_security_number" || type == "blacklist" || type == "whitelist" ||
      type == "master" || type == "slave") {
    return kOtherFiles[rng.below(std::size(kOtherFiles))];
  }
  return kSecretFiles[rng.below(std::size(kSecretFiles))];
}

std::string contextFor(std::string_view type) {
  if (type == "password") return "db_password: \"********\"";
  if (type == "api_key") return "API_KEY=sk_live_****************";
  if (type == "access_token") return "Authorization: Bearer eyJ****";
  if (type == "aws_access_key") return "aws_access_key_id = AKIA************";
  if (type == "private_key") return "-----BEGIN RSA PRIVATE KEY-----";
  if (type == "github_token") return "token: ghp_****************";
  if (type == "slack_webhook") return "https://hooks.slack.com/services/T000/B000/****";
  if (type == "database_connection_string") return "postgres://app:****@db.acme.internal/prod";
  if (type == "jwt_secret") return "JWT_SECRET=\"****************\"";
  if (type == "email_address") return "contact: j****@example.com";
  if (type == "phone_number") return "call +1 555 *** ****";
  if (type == "credit_card_number") return "card 4111 **** **** 1111";
  if (type == "social_security_number") return "SSN ***-**-6789";
  return std::string("uses the term \"") + std::string(type) + "\"";
}

}  // namespace

Dataset makeDataset() {
  Dataset d;
  Rng rng(20261130);

  d.dataSources.attributes = {"name",          "type",         "connection_url",
                              "detector_type", "is_monitored", "completed_setup",
                              "created",       "last_updated", "is_managed"};
  d.dataSources.defaultOrder = {"name"};
  for (const auto& s : kSources) {
    Row row;
    row.shown = {
        {"name", s.name},
        {"type", s.type},
        {"connection_url", s.url},
        {"detector_type", s.detector},
        {"is_monitored", s.monitored},
        {"completed_setup", s.completedSetup},
        {"created", timeText(kNowUnix - s.createdDaysAgo * 86400 + 3671)},
        {"last_updated", timeText(kNowUnix - static_cast<std::int64_t>(rng.below(86400)))}};
    row.hidden = {{"is_managed", s.managed}};
    d.dataSources.rows.push_back(std::move(row));
  }

  // Findings first, so that each resource's counts add up to what the event search shows.
  std::vector<std::size_t> eligible;  // resources that may hold findings
  for (std::size_t i = 0; i < std::size(kResources); ++i) {
    if (std::string_view(kResources[i].state) != "created" || kResources[i].managed) {
      continue;
    }
    eligible.push_back(i);
    // Busy repositories get more findings.
    if (std::string_view(kResources[i].name).find("payments") != std::string_view::npos ||
        std::string_view(kResources[i].name) == "infra-terraform" ||
        std::string_view(kResources[i].name) == "legacy-erp" ||
        std::string_view(kResources[i].name) == "dev") {
      eligible.insert(eligible.end(), 3, i);
    }
  }
  std::vector<std::string> secretHashes;
  for (int i = 0; i < 190; ++i) {
    secretHashes.push_back(rng.hex(64));
  }
  std::map<std::size_t, std::array<std::int64_t, 4>> counts;  // low, medium, high, critical

  d.events.attributes = {"alert_id",
                         "alert_type",
                         "state",
                         "risk_category",
                         "developer_name",
                         "url",
                         "data_source_type",
                         "repo_type",
                         "source_name",
                         "repo_file_path",
                         "commit_id",
                         "commit_time",
                         "time_generated",
                         "secret_hash",
                         "severity",
                         "tip_of_default_branch",
                         "secret_activeness",
                         "description",
                         "is_managed_secret",
                         "context",
                         "context_url",
                         "is_managed"};
  d.events.defaultOrder = {"time_generated"};
  d.events.defaultDescending = true;
  for (int i = 0; i < kEventCount; ++i) {
    std::size_t ri = eligible[rng.below(eligible.size())];
    const ResourceSpec& r = kResources[ri];
    const SourceSpec& s = sourceNamed(r.source);
    std::string type = s.type;
    bool git = isGit(type);

    const Weighted categories[] = {{"secrets", git ? 80 : (type == "slack" ? 40 : 50)},
                                   {"pii", git ? 10 : 35},
                                   {"non_inclusive_language", git ? 10 : 15}};
    std::string category = pick(rng, categories);
    std::string description = category == "secrets" ? pick(rng, kSecretTypes)
                              : category == "pii"   ? pick(rng, kPiiTypes)
                                                    : pick(rng, kLanguageTypes);
    std::string severity = severityFor(rng, category, description);
    std::string state = pick(rng, kStates);
    std::int64_t generated = kNowUnix - static_cast<std::int64_t>(rng.below(180 * 86400));
    std::string id =
        rng.hex(8) + "-" + rng.hex(4) + "-4" + rng.hex(3) + "-a" + rng.hex(3) + "-" + rng.hex(12);
    std::string uri = resourceUri(s, r);

    json e = json::object();
    e["alert_id"] = id;
    e["alert_type"] = category == "secrets" ? "secret" : category;
    e["state"] = state;
    e["risk_category"] = category;
    e["developer_name"] = kDevelopers[rng.below(std::size(kDevelopers))];
    e["data_source_type"] = type;
    e["repo_type"] = r.visibility;
    e["source_name"] = sourceName(s.detector);
    if (git) {
      std::string commit = rng.hex(40);
      std::string path = filePathFor(rng, description);
      std::string line = std::to_string(1 + rng.below(240));
      e["url"] = uri + "/blob/" + commit + "/" + path + "#L" + line;
      e["repo_file_path"] = path;
      e["commit_id"] = commit;
      e["commit_time"] =
          timeText(generated - static_cast<std::int64_t>(rng.below(30 * 86400)) - 600);
      e["tip_of_default_branch"] = rng.chance(70);
    } else if (type == "slack") {
      std::string channel = rng.hex(8);
      std::transform(channel.begin(), channel.end(), channel.begin(),
                     [](char c) { return static_cast<char>(std::toupper(c)); });
      e["url"] = std::string(s.url) + "/archives/C0" + channel + "/p" + std::to_string(generated) +
                 "000" + std::to_string(100 + rng.below(900));
    } else if (type == "jira_cloud") {
      e["url"] = uri + "-" + std::to_string(1 + rng.below(900));
    } else {
      e["url"] = uri + "/pages/" + std::to_string(100000 + rng.below(900000));
    }
    e["time_generated"] = timeText(generated);
    if (category == "secrets") {
      e["secret_hash"] = secretHashes[rng.below(secretHashes.size())];
      e["secret_activeness"] = pick(rng, kActiveness);
    }
    e["severity"] = severity;
    e["description"] = description;
    e["is_managed_secret"] = category == "secrets" && rng.chance(15);
    e["context"] = contextFor(description);
    e["context_url"] = e["url"];

    Row row;
    row.shown = std::move(e);
    row.hidden = {{"is_managed", r.managed}};
    if (state != "DELETED") {
      auto& c = counts[ri];
      if (severity == "low") c[0]++;
      if (severity == "medium") c[1]++;
      if (severity == "high") c[2]++;
      if (severity == "critical") c[3]++;
    }
    d.events.rows.push_back(std::move(row));
  }

  d.resources.attributes = {"uri",
                            "name",
                            "data_source_type",
                            "data_source_name",
                            "connection_url",
                            "is_monitored",
                            "detector_type",
                            "visibility",
                            "low_count",
                            "medium_count",
                            "high_count",
                            "critical_count",
                            "is_managed",
                            "state"};
  d.resources.defaultOrder = {"critical_count", "high_count", "medium_count", "low_count"};
  d.resources.defaultDescending = true;
  for (std::size_t i = 0; i < std::size(kResources); ++i) {
    const ResourceSpec& r = kResources[i];
    const SourceSpec& s = sourceNamed(r.source);
    auto c = counts[i];
    Row row;
    row.shown = {{"uri", resourceUri(s, r)},    {"name", r.name},
                 {"data_source_type", s.type},  {"data_source_name", s.name},
                 {"connection_url", s.url},     {"is_monitored", r.monitored && s.monitored},
                 {"detector_type", s.detector}, {"visibility", r.visibility},
                 {"low_count", c[0]},           {"medium_count", c[1]},
                 {"high_count", c[2]},          {"critical_count", c[3]}};
    row.hidden = {{"is_managed", r.managed}, {"state", r.state}};
    d.resources.rows.push_back(std::move(row));
  }
  return d;
}

}  // namespace sandbox
