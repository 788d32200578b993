// The browser UI: a tree from the ui-dir flag (assets cached for a year,
// every other path the index page), or the built-in placeholder page.
#pragma once

#include <string>
#include <string_view>

#include "http/context.h"

namespace kestrelon::appliance::manager {

// Lexical path cleaning: repeated slashes, "." and ".." resolved; "/" for an
// empty result of a rooted path.
std::string CleanPath(std::string_view p);

// Serves GET /appliance..., /setup... from the tree at uiDir ("" for none).
void ServeUI(http::Context& c, const std::string& uiDir);

// The placeholder page for the network settings.
std::string_view PlaceholderPage();

}  // namespace kestrelon::appliance::manager
