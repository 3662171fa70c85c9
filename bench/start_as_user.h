// What a launcher run of the benchmarks pays for its start as the throwaway user (fork,
// private mount namespace, exec), measured on /bin/true, so the launcher's own time can
// be told from it.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

#include "tests/support/installed_home.h"

// One /bin/true as the home's user per iteration, in manual time.
inline void benchTrueAsUser(benchmark::State& state, const InstalledHome& home) {
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const ChildRun run =
        runProgramAsUser(home.passwdPath(), home.user(), "/bin/true", {"true"}, home.home());
    if (run.exitStatus != 0) {
      state.SkipWithError("cannot run as the test user");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
}
