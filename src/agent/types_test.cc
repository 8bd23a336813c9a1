#include "agent/types.h"

#include <gtest/gtest.h>

#include "llm/model.h"

namespace ostrel::agent {
namespace {

TEST(AgentError, KeepsTheCauseTextAndKindAndCarriesTheCode) {
  base::Error cause = base::Error(llm::kErrTokenLimit).Wrap("complete");
  base::Error e = AgentError(kCodeInferenceFailed, cause);
  EXPECT_EQ(e.Message(), "complete: LLM inference reached its token limit");
  EXPECT_TRUE(e.Is(llm::kErrTokenLimit));
  EXPECT_TRUE(e.Is(kCodeInferenceFailed));
  EXPECT_FALSE(e.Is(kCodeToolFailed));
  EXPECT_EQ(AgentErrorCode(e), "inference_failed");
  EXPECT_EQ(AgentErrorCode(e.Wrap("run")), "inference_failed");
  EXPECT_EQ(AgentErrorCode(cause), "");
  EXPECT_EQ(AgentErrorCode(base::Error::Join(
                {base::Error("x"), AgentError(kCodeToolFailed, base::Error("y"))})),
            "tool_failed");
}

TEST(Citation, ComparesBothFields) {
  EXPECT_EQ((Citation{"d", 1}), (Citation{"d", 1}));
  EXPECT_NE((Citation{"d", 1}), (Citation{"d", 2}));
  EXPECT_NE((Citation{"d", 1}), (Citation{"e", 1}));
  EXPECT_LT((Citation{"d", 9}), (Citation{"e", 0}));
}

TEST(AnswerBlock, StartsGeneral) {
  AnswerBlock b;
  EXPECT_EQ(b.grounding, "general");
}

}  // namespace
}  // namespace ostrel::agent
