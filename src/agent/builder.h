// The answer builder: turns each finished block of the model's answer into an AnswerBlock tied
// to the pages and scans the turn read. Citation markers become numbered citations with the
// cited passages as excerpts, values are linked to the passages that state them, displayed
// calculations are checked, and problems get a note in the answer's language.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent/evidence.h"
#include "agent/types.h"
#include "agent/writer.h"

namespace ostrel::agent {

// Blocks in one answer; later blocks are dropped.
inline constexpr size_t kMaxAnswerBlocks = 40;
// Distinct cited pages in one answer; later pages are not cited.
inline constexpr size_t kMaxAnswerCitations = 40;

// A builder over the turn's evidence (which must outlive it) and question.
std::unique_ptr<AnswerBuilder> NewAnswerBuilder(const Evidence& evidence, std::string question);

// The blocks as plain Markdown with markers: "[n]" per citation, "[scan n]" per scan (both
// from 1) and "[unverified]", after a blank, or after a blank line when the block has several
// lines.
std::string PlainText(std::span<const AnswerBlock> blocks);
// The answer as stored in the history: the blocks' plain Markdown without markers, or the
// answer's text when it has no blocks.
std::string HistoryText(const Answer& answer);
// The block's Markdown with every value link replaced by its shown value.
std::string PlainMarkdown(const AnswerBlock& block);
std::string PlainMarkdown(std::string_view markdown);

// The text without leftover bracketed markers such as [2] or [S3 p. 2]; code spans and link
// labels (brackets followed by "(") are kept.
std::string WithoutStrayMarkers(std::string_view text);

}  // namespace ostrel::agent
