#pragma once

// Journeys through more than one run of the program. One process holds one application, so the journey
// test is the parent: it keeps what outlives a run (the service stand-in, the person's folders and
// storage, each computer's data directory) and runs each phase in a process of its own, the test program
// started again for that phase alone. A phase is a page journey like the others, driving the real page;
// its surroundings come from the parent through the environment. Header-only; for the journey programs.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace shell::desktop::gui_test {

// What a phase reads of its parent, by environment variable.
inline constexpr std::string_view kPhaseName = "QM_JOURNEY_PHASE";       // "Suite.Name" of the phase
inline constexpr std::string_view kPhaseStandin = "QM_JOURNEY_STANDIN";  // the running stand-in's address
inline constexpr std::string_view kPhaseHome = "QM_JOURNEY_HOME";        // this computer's own folders
inline constexpr std::string_view kPhaseShared = "QM_JOURNEY_SHARED";    // the person's folders, storage
inline constexpr std::string_view kPhaseHost = "QM_JOURNEY_HOST";        // this computer's host name
inline constexpr std::string_view kPhaseMachine = "QM_JOURNEY_MACHINE";  // and its machine id

// The parent's setting, or none outside a phase.
inline std::optional<std::string> phase_setting(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// Registers a phase's test only in the process started for it: a plain run of the program runs the
// journeys, never a phase on its own.
template <class Factory>
bool register_phase(const char* suite, const char* name, const char* file, int line, Factory factory) {
    if (phase_setting(kPhaseName) != std::string(suite) + "." + name) return false;
    ::testing::RegisterTest(suite, name, nullptr, nullptr, file, line, std::move(factory));
    return true;
}

// QM_JOURNEY_PHASE(Fixture, Name) { body } defines the phase "Fixture.Name", a test of that fixture.
#define QM_JOURNEY_PHASE(Fixture, Name)                                                                      \
    class Fixture##_##Name##_Phase final : public Fixture {                                                  \
      public:                                                                                                \
        void TestBody() override;                                                                            \
    };                                                                                                       \
    [[maybe_unused]] static const bool Fixture##_##Name##_registered =                                       \
        ::shell::desktop::gui_test::register_phase(                                                          \
            #Fixture, #Name, __FILE__, __LINE__, []() -> Fixture* { return new Fixture##_##Name##_Phase; }); \
    void Fixture##_##Name##_Phase::TestBody()

// A computer the person uses: its host name, its machine id and the folder that holds its data
// directory and XDG folders (kept by the parent between phases, as a disk keeps them between runs).
struct Computer {
    std::string host;
    std::string machine_id;
    std::filesystem::path home;
};

// Runs the phase "Suite.Name" as `computer` against the stand-in at `standin_url`, with the person's
// folders in `shared`, in a process of its own, and waits for it to end. Its output joins the test's.
// True when exactly that phase ran and passed.
inline bool run_phase(const std::string& phase, const Computer& computer, const std::string& standin_url,
                      const std::filesystem::path& shared) {
    std::filesystem::create_directories(computer.home);
    const std::filesystem::path report = computer.home / (phase + ".json");
    std::filesystem::remove(report);
    std::vector<std::string> settings;
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with("QM_JOURNEY_")) settings.emplace_back(*e);
    for (const auto& [name, value] : {std::pair{kPhaseName, phase},
                                      {kPhaseStandin, standin_url},
                                      {kPhaseHome, computer.home.string()},
                                      {kPhaseShared, shared.string()},
                                      {kPhaseHost, computer.host},
                                      {kPhaseMachine, computer.machine_id}})
        settings.push_back(std::string(name) + "=" + value);
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + phase,
                                     "--gtest_output=json:" + report.string()};
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& setting : settings) envp.push_back(setting.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // Ends with the journey, even when the journey crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << phase << " ended with status " << status;
    // A filter that matched nothing would pass as well: the phase's own report says that it ran.
    std::ifstream in(report);
    const nlohmann::json ran = nlohmann::json::parse(in, nullptr, false);
    const bool one_passed = !ran.is_discarded() && ran.value("tests", 0) == 1 &&
                            ran.value("failures", 1) == 0 && ran.value("disabled", 0) == 0;
    EXPECT_TRUE(one_passed) << phase << " did not run as one passing test: " << ran.dump();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && one_passed;
}

}  // namespace shell::desktop::gui_test
