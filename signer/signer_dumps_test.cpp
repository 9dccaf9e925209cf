// The running signer keeps its keys out of core dumps and swap, as the system itself reports it.
#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "core/json.hpp"
#include "platform/child.hpp"
#include "platform/process.hpp"
#include "testing/support.hpp"

namespace orv::signer {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Root may read any process's files and lock memory past any limit, which would hide both facts:
// as root the programs run as user nobody.
constexpr uid_t kNobody = 65534;
uid_t run_as() { return ::getuid() == 0 ? kNobody : ::getuid(); }

std::vector<std::string> as_test_user(std::vector<std::string> argv) {
    if (::getuid() != 0) return argv;
    std::vector<std::string> full{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

std::map<std::string, std::string> light_env() { return {{"PATH", "/usr/bin:/bin"}, {"ORVANE_SIGNER_LIGHT_KDF", ""}}; }

std::string signer_program() { return orv::testing::binary_path("signer/orvane-signer").string(); }

// A folder the signer may write in as the user it runs as.
fs::path vault_in(const orv::testing::TempDir& dir) {
    fs::permissions(dir.path(), fs::perms::all);
    return dir / "vault.json";
}

// The owner of the process's files in /proc: the kernel gives them to root while the process is
// not dumpable.
uid_t proc_owner(pid_t pid) {
    struct stat st{};
    EXPECT_EQ(::stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &st), 0);
    return st.st_uid;
}

// The named line of /proc/PID/FILE, without its name.
std::string proc_line(pid_t pid, const std::string& file, const std::string& name) {
    std::istringstream in(orv::testing::read_file("/proc/" + std::to_string(pid) + "/" + file));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name)) return line.substr(name.size());
    return "(no " + name + ")";
}

std::vector<std::string> words_of(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

Value call(platform::LineChild& child, Value request) {
    EXPECT_TRUE(child.send_line(json::write_compact(request)).has_value());
    auto line = child.read_line().value();
    EXPECT_TRUE(line.has_value()) << "the signer stopped";
    Value reply = json::parse(line.value_or("null")).value();
    EXPECT_EQ(reply["ok"], true) << json::write_compact(request) << " -> " << json::write_compact(reply);
    return reply;
}

TEST(SignerDumps, AnUnlockedSignerIsNotDumpableHasNoCoreLimitAndLocksItsSecrets) {
    // The reading of dumpability is checked on a program that keeps the default.
    auto plain = platform::LineChild::start(as_test_user({"/bin/cat"}), light_env()).value();
    ASSERT_TRUE(plain.send_line("up").has_value());
    ASSERT_EQ(plain.read_line().value(), "up");
    EXPECT_EQ(proc_owner(plain.pid()), run_as());
    plain.finish();

    orv::testing::TempDir dir;
    auto signer = platform::LineChild::start(as_test_user({signer_program()}), light_env()).value();
    call(signer, {{"op", "open"}, {"path", vault_in(dir).string()}});
    call(signer, {{"op", "create"}, {"password", "correct horse"}, {"chain_id", 31337}});
    call(signer, {{"op", "lock"}});
    call(signer, {{"op", "unlock"}, {"password", "correct horse"}});
    EXPECT_EQ(call(signer, {{"op", "status"}})["result"]["unlocked"], true);

    EXPECT_EQ(proc_owner(signer.pid()), 0U);
    const auto core = words_of(proc_line(signer.pid(), "limits", "Max core file size"));
    ASSERT_GE(core.size(), 2U);
    EXPECT_EQ(core[0], "0");
    EXPECT_EQ(core[1], "0");
    const auto locked = words_of(proc_line(signer.pid(), "status", "VmLck:"));
    ASSERT_FALSE(locked.empty());
    EXPECT_GT(std::stoull(locked[0]), 0U) << "kB locked";
    EXPECT_EQ(signer.finish(), 0);
}

// Without room to lock, one line on standard error says so, however many buffers are refused,
// and the signer answers as before.
TEST(SignerDumps, ALockRefusedIsSaidOnceAndTheSignerWorksOn) {
    orv::testing::TempDir dir;
    const std::string vault = vault_in(dir).string();
    std::vector<std::string> argv{"prlimit", "--memlock=0:0"};
    for (const auto& a : as_test_user({signer_program()})) argv.push_back(a);
    const std::string input = json::write_compact(Value{{"op", "open"}, {"path", vault}}) + "\n" +
                              R"({"op":"create","password":"correct horse","chain_id":31337})" "\n"
                              R"({"op":"lock"})" "\n"
                              R"({"op":"unlock","password":"correct horse"})" "\n"
                              R"({"op":"status"})" "\n";
    auto r = platform::run_process(argv, {.input = input, .env = light_env()}).value();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << r.out;
    EXPECT_EQ(r.out.find("\"ok\":false"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"unlocked\":true"), std::string::npos) << r.out;
    EXPECT_EQ(r.err,
              "orvane-signer: the system refused to lock memory (the limit on locked memory, ulimit -l, is too low): "
              "secrets may be written to swap\n");
}

}  // namespace
}  // namespace orv::signer
#endif
