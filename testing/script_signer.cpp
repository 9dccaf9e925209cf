/*
 * Writes a bash script that stands in for the signer, plus two FIFOs through which the test learns
 * of a held request and lets it go. At start the script logs its environment and process id; then
 * for each line on standard input it logs the line, takes the request's id, picks the next
 * scripted answer or the default success answer, fills in {id} and {prev}, and acts on EXIT, HOLD,
 * HANG or plain text. For each HOLD answer the test must call wait_until_held before release_held,
 * because the script first blocks writing to `held` and only then opens `release`.
 */
#include "testing/script_signer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "testing/support.hpp"

namespace orv::testing {

namespace {

// The text inside single quotes for the shell.
std::string single_quoted(const std::string& s) {
    // A single quote cannot appear inside single quotes, so each one closes the quote, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    std::string out = "'";
    for (const char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

ScriptSigner write_script_signer(const std::filesystem::path& dir, const std::vector<std::string>& answers) {
    ScriptSigner s{dir / "script-signer.sh", dir / "signer-requests.log", dir / "signer-env.log",
                   dir / "signer-pid.log",      dir / "signer-held",          dir / "signer-release"};
    // A FIFO already in the folder is reused; only other mkfifo failures throw.
    for (const auto& fifo : {s.held, s.release}) {
        if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST)
            throw std::runtime_error("script signer: mkfifo " + fifo.string() + ": " + std::strerror(errno));
    }
    std::string script = "#!/bin/bash\n";
    // The environment exactly as the program was started with it.
    script += "tr '\\0' '\\n' < /proc/$$/environ > " + single_quoted(s.env_log.string()) + "\n";
    script += "echo $$ > " + single_quoted(s.pid_log.string()) + "\n";
    script += "answers=(";
    for (const std::string& a : answers) script += " " + single_quoted(a);
    script += " )\n";
    script += "n=0\n";
    script += "while IFS= read -r line; do\n";
    script += "  printf '%s\\n' \"$line\" >> " + single_quoted(s.requests_log.string()) + "\n";
    // The id is the digits after the first "id": in the line, or 0 when there are none, so {prev}
    // can become -1.
    script += "  id=0; [[ $line =~ \\\"id\\\":([0-9]+) ]] && id=${BASH_REMATCH[1]}\n";
    script += "  if (( n < ${#answers[@]} )); then a=${answers[n]}; else a='{\"id\":{id},\"ok\":true,\"result\":{}}'; fi\n";
    script += "  n=$((n+1))\n";
    script += "  a=${a//\\{id\\}/$id}; a=${a//\\{prev\\}/$((id-1))}\n";
    script += "  case $a in\n";
    script += "    EXIT) exit 0 ;;\n";
    // Opening `held` to write blocks until wait_until_held opens it to read, and reading `release`
    // blocks until release_held writes. Then "HOLD" and one newline after it are stripped, so a
    // bare HOLD prints an empty line.
    script += "    HOLD*) printf '%s\\n' \"$id\" > " + single_quoted(s.held.string()) + "; read -r _ < " +
              single_quoted(s.release.string()) + "; b=${a#HOLD}; printf '%s\\n' \"${b#$'\\n'}\" ;;\n";
    script += "    HANG) exec sleep 3600 ;;\n";
    // The trailing newline and HANG are cut off, and the rest is printed before the script sleeps.
    script += "    *HANG) printf '%s\\n' \"${a%$'\\n'HANG}\"; exec sleep 3600 ;;\n";
    // An empty answer writes nothing, and the loop reads the next request.
    script += "    '') ;;\n";
    script += "    *) printf '%s\\n' \"$a\" ;;\n";
    script += "  esac\n";
    script += "done\n";
    write_file(s.program, script);
    ::chmod(s.program.c_str(), 0755);
    return s;
}

std::uint64_t wait_until_held(const ScriptSigner& signer) {
    // Opening a FIFO to read waits for the script to open it to write.
    std::ifstream held(signer.held);
    std::uint64_t id = 0;
    held >> id;
    return id;
}

void release_held(const ScriptSigner& signer) {
    // Opening the FIFO to write blocks until the held script opens it to read; the script reads
    // the line and discards it.
    std::ofstream release(signer.release);
    release << "go\n";
}

}  // namespace orv::testing
