// A stand-in for the signer, written by a test as a small shell script: it records its
// environment and every request line, and answers each request as the test scripted it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orv::testing {

struct ScriptSigner {
    std::filesystem::path program;       // the script to start as the signer
    std::filesystem::path requests_log;  // every request line, in order
    std::filesystem::path env_log;       // its environment at start, one NAME=value a line
    std::filesystem::path pid_log;       // its process id
    std::filesystem::path held;          // a FIFO: the id of a held request is written here
    std::filesystem::path release;       // a FIFO: a line here lets the held request be answered
};

// Writes the script into `dir`. The n-th request (from 1) is answered by `answers[n-1]`, in which
// "{id}" stands for the request's id and "{prev}" for one less; an answer may hold several lines,
// and an empty answer answers nothing (the request goes unanswered). "EXIT" ends the script
// without an answer; "HANG" as the answer or as its last line stops reading and answering for an
// hour (the lines before it are written first). "HOLD" as the first line holds the request until
// the test lets it go: the script says so on `held` and waits for a line on `release`, then
// writes the rest of the answer. Requests past the list get {"id":{id},"ok":true,"result":{}}.
ScriptSigner write_script_signer(const std::filesystem::path& dir, const std::vector<std::string>& answers = {});

// Waits until the script holds a request; its id.
std::uint64_t wait_until_held(const ScriptSigner& signer);
// Lets the held request be answered.
void release_held(const ScriptSigner& signer);

}  // namespace orv::testing
