#pragma once
// The messages between the program and its extension in the web processes.
namespace ori::shell::webext {

// Sent by the extension to the view of each page it gets, with the process id ("(u)"): the
// program then knows which of its windows a request from that process comes for.
inline constexpr const char* kWebProcessMessage = "oriselle:web-process";

}  // namespace ori::shell::webext
