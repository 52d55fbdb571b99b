// A FormRunner for tests: plays an operator's actions from a script through
// the same Navigator as the terminal adapter, and records what each action
// left on the screen.
#pragma once

#include <string>
#include <vector>

#include "bootstrap/tui/form.h"

namespace ombrix::bootstrap::tui {

class ScriptedForm : public FormRunner {
 public:
  struct Step {
    enum class Kind { kType, kChoose, kAnswer, kNext, kBack, kAbort };
    Kind kind;
    std::string text;  // kType: the field's new text; kChoose: the option's value
    bool yes = false;  // kAnswer
  };
  // Replaces the focused input's text, as if cleared and typed.
  static Step Type(std::string text) { return {Step::Kind::kType, std::move(text)}; }
  // Moves the focused choice to the option with this value.
  static Step Choose(std::string value) { return {Step::Kind::kChoose, std::move(value)}; }
  // Sets the focused confirmation.
  static Step Answer(bool yes) { return {Step::Kind::kAnswer, "", yes}; }
  static Step Next() { return {Step::Kind::kNext, ""}; }  // Tab, Enter
  static Step Back() { return {Step::Kind::kBack, ""}; }  // Shift-Tab
  static Step Abort() { return {Step::Kind::kAbort, ""}; }  // Esc, Ctrl-C

  // What the focused field showed after a step.
  struct Screen {
    std::string page;   // page title
    std::string field;  // field title; empty on a page of notes only
    std::string shown;  // the field's text as drawn: mask characters for masked input
    std::string error;  // the error shown at the field
    std::vector<std::string> echoes;  // the echo lines of the page's notes
  };

  explicit ScriptedForm(std::vector<Step> script) : script_(std::move(script)) {}

  // Plays the script. Ends with the navigator's outcome, ErrAborted, ctx.Err()
  // (checked before every step), or an error starting with "script: " when
  // a step does not fit the focused field or the script ends first.
  Error Run(const Context& ctx, const Form& form) override;

  const std::vector<Screen>& screens() const { return screens_; }
  // The errors shown after each step, empty ones left out.
  std::vector<std::string> errors() const;

 private:
  std::vector<Step> script_;
  std::vector<Screen> screens_;
};

}  // namespace ombrix::bootstrap::tui
