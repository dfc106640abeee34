#include "registration/client_register.h"

#include <fmt/format.h>

#include "registration/settings_file.h"
#include "registration/settings_merge.h"

namespace registration {
namespace {

std::string shown(const SettingsFile& file) {
  return file.target == file.path ? file.path
                                  : fmt::format("{} (a link to {})", file.path, file.target);
}

std::string changeLine(Change change, const std::string& name, const std::string& where,
                       const std::string& backup) {
  const std::string previous =
      backup.empty() ? " (a new file)" : fmt::format("; the previous version is {}", backup);
  switch (change) {
    case Change::kAdded:
      return fmt::format("added {} to {}{}\n", name, where, previous);
    case Change::kReplaced:
      return fmt::format("replaced {} in {}{}\n", name, where, previous);
    case Change::kRemoved:
      return fmt::format("removed {} from {}{}\n", name, where, previous);
    case Change::kUnchanged:
      return fmt::format("{} is already in {} with this content: nothing written\n", name, where);
    case Change::kAbsent:
      break;
  }
  return fmt::format("{} is not registered in {}: nothing written\n", name, where);
}

}  // namespace

base::Result<std::string> writeRegistration(std::string_view client, const SnippetOptions& options,
                                            const WriteOptions& write, const base::EnvLookup& env) {
  base::Result<Registration> registration = clientRegistration(client, options, env);
  if (!registration) return registration.error();
  base::Result<std::string> path =
      write.file.empty() ? userSettingsPath(client, env) : base::Result<std::string>(write.file);
  if (!path) return path.error();
  base::Result<SettingsFile> file = readSettingsFile(*path);
  if (!file) return file.error();

  const auto refused = [&](const base::Error& why) {
    return base::Error(fmt::format("{} left unchanged: {}", *path, why.message()));
  };
  base::Result<Merged> merged =
      write.remove ? removeRegistration(file->content, *registration, *path)
                   : addRegistration(file->content, *registration, write.force, *path);
  if (!merged) {
    if (merged.error().code() == kEntryConflict) return refused(merged.error());
    return base::Error(fmt::format(
        "{} left unchanged: {}; add the entry by hand from what `ostrel-pellux-mcp-server config "
        "{}` prints",
        *path, merged.error().message(), client));
  }

  const std::string where = shown(*file);
  if (merged->change == Change::kUnchanged || merged->change == Change::kAbsent) {
    std::string out = changeLine(merged->change, registration->name, where, "");
    if (merged->change == Change::kUnchanged && options.withSecret && file->mode != 0600) {
      if (base::Status st = makePrivate(*file); !st) return st.error();
      out += "it holds the secret: its mode is now 0600\n";
    }
    return out;
  }

  if (base::Status st = checkWritable(*file); !st) return refused(st.error());
  base::Result<std::string> backup = replaceSettingsFile(*file, merged->text, options.withSecret);
  if (!backup) return backup.error();

  std::string out = changeLine(merged->change, registration->name, where, *backup);
  if (merged->rewritten) {
    out +=
        "the TOML library wrote the file anew in its own layout; comments it could not place are "
        "only in the previous version\n";
  }
  if (registration->fillIn && merged->change != Change::kRemoved) {
    out += fmt::format(
        "replace the <...> markers in {} with your values, or write it again with --with-env "
        "and --with-secret\n",
        file->target);
  }
  return out;
}

}  // namespace registration
