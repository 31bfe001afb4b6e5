// The actor runtime where a program alone cannot show it: an actor blocked in a service
// must not stop the others even when only one worker runs actors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "driver/pipeline.hpp"

namespace vantorel {
namespace {

// The reader opens a FIFO, which waits until a writer opens it; the writer is another
// actor queued behind the reader on the one worker. Without a hand-off the run never ends.
TEST(Scheduler, ActorBlockedInServiceDoesNotStopTheOthersOnOneWorker) {
  char dir_template[] = "/tmp/vantorel-sched-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string fifo = std::string(dir_template) + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(setenv("VANTOREL_WORKERS", "1", 1), 0);
  // A hang fails the test instead of holding the suite until its time-out.
  alarm(60);
  const std::string source =
      "system T {\n"
      "  writer(p) { fs.write(p, \"through the pipe\") }\n"
      "  launch() {\n"
      "    p = \"" +
      fifo +
      "\"\n"
      "    spawn writer(p)\n"
      "    transmit(fs.airlock(p))\n"
      "  }\n"
      "}\n";
  testing::internal::CaptureStdout();
  RunOutcome outcome = run_source(source);
  const std::string out = testing::internal::GetCapturedStdout();
  alarm(0);
  unsetenv("VANTOREL_WORKERS");
  std::filesystem::remove_all(dir_template);
  ASSERT_TRUE(outcome.ok) << outcome.error.message;
  EXPECT_FALSE(outcome.program_failed);
  EXPECT_EQ(out, "through the pipe\n");
}

}  // namespace
}  // namespace vantorel
