// A stand-in for the signer, written by a test as a small shell script: it records its
// environment and every request line, and answers each request as the test scripted it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orv::testing {

struct ScriptSigner {
    std::filesystem::path program;       // the script to start as the signer
    std::filesystem::path requests_log;  // every request line, in order
    std::filesystem::path env_log;       // its environment at start, one NAME=value a line
    std::filesystem::path pid_log;       // its process id
};

// Writes the script into `dir`. The n-th request (from 1) is answered by `answers[n-1]`, in which
// "{id}" stands for the request's id and "{prev}" for one less; an answer may hold several lines,
// and an empty answer answers nothing (the request goes unanswered). "EXIT" ends the script
// without an answer; "HANG" as the answer or as its last line stops reading and answering for an
// hour (the lines before it are written first). Requests past the list get
// {"id":{id},"ok":true,"result":{}}.
ScriptSigner write_script_signer(const std::filesystem::path& dir, const std::vector<std::string>& answers = {});

}  // namespace orv::testing
