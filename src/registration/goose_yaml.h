// Goose's settings are YAML (`extensions:` in config.yaml). Its entry is written out as text; an
// existing file is never edited, as nothing here reads YAML to check such an edit.
#pragma once

#include <string>

#include "registration/client_config.h"

namespace registration {

// "extensions:\n  NAME:\n    name: ...": the document that holds only our entry, every string
// double-quoted. The registration's server entry gives the command, its arguments and variables.
std::string gooseDocument(const Registration& registration);

}  // namespace registration
