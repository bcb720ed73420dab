// The command handler: the one way from a page into the program.
#pragma once

#include <string_view>
#include <vector>

#include "webview/invoke.h"

namespace pelk_desktop_lib {

// Answers one command call and reports true for every name of the command table (also
// when the call is then rejected for a bad argument); reports false, leaving the call
// unanswered, for any other name.
bool dispatch_command(const pelk::webview::Invoke& call);

// The names of the command table, in its order.
std::vector<std::string_view> command_names();

}  // namespace pelk_desktop_lib
