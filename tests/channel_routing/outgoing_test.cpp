/*
 * Checks the text a channel is finally sent, by comparing whole strings. One group covers
 * strip_control_markup, which removes model control tokens and tidies white space, and
 * outgoing_channel_text, which puts a placeholder where cleaning leaves nothing. The other builds
 * jobs in memory and checks the status message job_progress_reply words for each.
 */
#include <string>

#include <gtest/gtest.h>

#include "bridge/channel_routing.h"

namespace orrivel::channel_routing {
namespace {

// White space is tidied as well as markup: removing the token from "hello <|endoftext|> world"
// leaves two spaces, which become one. Blank lines inside the text stay, while those at either end
// go.
TEST(StripControlMarkup, CleaningTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"<|im_start|>", ""},
      {"hello <|endoftext|> world", "hello world"},
      {"keep <| this", "keep <| this"},
      {"<|>", "<|>"},                      // the "|>" must start after the "<|"
      {"a<|>b|>c", "ac"},                  // ...and the first one after it ends the token
      {"x<||>y", "xy"},
      {"<|a|><|b|>tail", "tail"},
      {"to=functions.shell_run_2 more words", "more words"},
      {"to=functions.a.b rest", ".b rest"},  // a full stop ends the name and stays
      {"to=functions.", ""},
      {"TO=functions.x y", "TO=functions.x y"},
      {"word\n\n\nword", "word\n\n\nword"},
      {"  word  \n", "word"},
      {"\n\n a \t  b \r\n\r\n  c\u00a0\u2003d  \n\n", "a b\n\nc d"},
      {"caf\u00e9 <|x|> na\u00efve", "caf\u00e9 na\u00efve"},
      {"", ""},
  };
  for (const auto& [given, cleaned] : cases) EXPECT_EQ(strip_control_markup(given), cleaned) << given;
}

TEST(StripControlMarkup, ManyUnclosedOpenersComeBackUnchanged) {
  std::string runs;
  // No closer follows any of these 100000 openers. Searching to the end again from each one would
  // cost about 10^10 steps over the 200000 bytes, so a scan that restarts would show here as a
  // very slow test.
  for (int i = 0; i < 100000; ++i) runs += "<|";
  EXPECT_EQ(strip_control_markup(runs), runs);
  // One closer at the very end takes everything from the first opener.
  EXPECT_EQ(strip_control_markup("a " + runs + "|> b"), "a b");
}

TEST(StripControlMarkup, SenderRuleUsesThePlaceholderOnlyForMarkupAlone) {
  EXPECT_EQ(outgoing_channel_text("<|tool_call|>"), "(agent emitted only control markup; suppressed)");
  EXPECT_EQ(outgoing_channel_text("to=functions.x"), kControlMarkupPlaceholder);
  // Spaces alone also clean to nothing and get the placeholder; an input that was empty from the
  // start, as below, stays empty.
  EXPECT_EQ(outgoing_channel_text("   "), kControlMarkupPlaceholder);
  EXPECT_EQ(outgoing_channel_text(""), "");
  EXPECT_EQ(outgoing_channel_text(" fine <|x|> "), "fine");
}

jobs::Job job_in(jobs::JobStatus status) {
  jobs::Job job;
  job.id = "job_0123456789ab";
  job.status = status;
  return job;
}

TEST(JobProgressReply, ReplyTable) {
  using S = jobs::JobStatus;
  struct Case {
    const char* name;
    jobs::Job job;
    std::string reply;
  };
  // Fills in one field on a fresh job, so the others keep their defaults and a row shows the
  // effect of that field alone.
  auto with = [](S status, auto&& set) {
    jobs::Job job = job_in(status);
    set(job);
    return job;
  };
  // Trimming depends on the status: progress is trimmed for a running job but quoted as it stands
  // for a paused one, hence the doubled space and the space before the full stop. For a failed
  // job, a partial answer selects the longer wording with the answer below the reason.
  const Case cases[] = {
      {"running with progress", with(S::running, [](jobs::Job& j) { j.progress = "  step 2 of 5 "; }),
       "● still working — step 2 of 5. I'll follow up here when it settles. (job job_0123456789ab)"},
      {"planning without progress", job_in(S::planning),
       "● still working on it. I'll follow up here when it settles. (job job_0123456789ab)"},
      {"pending with blank progress", with(S::pending, [](jobs::Job& j) { j.progress = "   "; }),
       "● still working on it. I'll follow up here when it settles. (job job_0123456789ab)"},
      {"waiting with a reason", with(S::waiting_user, [](jobs::Job& j) { j.waitingReason = " Approve the send? "; }),
       "⏸ Approve the send?"},
      {"waiting without one", job_in(S::waiting_user), "⏸ I need a decision from you before continuing"},
      {"paused without progress", job_in(S::paused),
       "⏸ paused — no progress recorded yet. Send \"resume\" and I'll pick it back up."},
      {"paused keeps the spaces", with(S::paused, [](jobs::Job& j) { j.progress = " half way "; }),
       "⏸ paused —  half way . Send \"resume\" and I'll pick it back up."},
      {"done with an answer", with(S::done, [](jobs::Job& j) { j.answer = "\n All filed. \n"; }), "All filed."},
      {"done with a blank answer", with(S::done, [](jobs::Job& j) { j.answer = "  "; }),
       "✓ done, but I produced no written answer. Ask me again and I'll reply directly. (job job_0123456789ab)"},
      {"failed with an answer, no reason", with(S::failed, [](jobs::Job& j) { j.answer = " three of five "; }),
       "✗ I stopped before finishing: no reason recorded\n\nHere's how far I got:\nthree of five"},
      {"failed with a reason", with(S::failed, [](jobs::Job& j) { j.failureReason = " budget exhausted "; }),
       "✗ I couldn't finish this: budget exhausted"},
      {"cancelled", with(S::cancelled, [](jobs::Job& j) { j.answer = "ignored"; }), "■ cancelled."},
  };
  for (const Case& c : cases) EXPECT_EQ(job_progress_reply(c.job), c.reply) << c.name;
}

}  // namespace
}  // namespace orrivel::channel_routing
