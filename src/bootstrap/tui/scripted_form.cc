#include "bootstrap/tui/scripted_form.h"

#include <variant>

#include "bootstrap/tui/navigator.h"

namespace ombrix::bootstrap::tui {

namespace {

std::string fieldTitle(const Field& f) {
  return std::visit([](const auto& x) { return x.title; }, f);
}

ScriptedForm::Screen snapshot(Navigator& nav) {
  const Page& page = nav.form().pages[nav.page()];
  ScriptedForm::Screen s{page.title, "", "", "", {}};
  for (size_t i = 0; i < page.fields.size(); ++i) {
    const auto lines = nav.echoes(i);
    s.echoes.insert(s.echoes.end(), lines.begin(), lines.end());
  }
  if (!nav.focus()) return s;
  const size_t i = *nav.focus();
  const Field& f = page.fields[i];
  s.field = fieldTitle(f);
  s.error = nav.error(i);
  if (const auto* in = std::get_if<Input>(&f)) {
    s.shown = in->masked ? std::string(nav.text(i).size(), '*') : nav.text(i);
  } else if (const auto* sel = std::get_if<Select>(&f)) {
    if (nav.choice(i) < sel->options.size()) s.shown = sel->options[nav.choice(i)].label;
  } else if (const auto* c = std::get_if<Confirm>(&f)) {
    s.shown = nav.answer(i) ? c->affirmative : c->negative;
  }
  return s;
}

}  // namespace

Error ScriptedForm::Run(const Context& ctx, const Form& form) {
  Navigator nav(form);
  for (const Step& step : script_) {
    if (ctx.Done()) return ctx.Err();
    const Field* focused = nullptr;
    if (nav.focus()) focused = &form.pages[nav.page()].fields[*nav.focus()];
    switch (step.kind) {
      case Step::Kind::kType:
        if (focused == nullptr || !std::holds_alternative<Input>(*focused)) {
          return Error::New("script: typing outside a text input");
        }
        nav.text(*nav.focus()) = step.text;
        break;
      case Step::Kind::kChoose: {
        const auto* sel = focused == nullptr ? nullptr : std::get_if<Select>(focused);
        if (sel == nullptr) return Error::New("script: choosing outside a choice list");
        size_t o = 0;
        while (o < sel->options.size() && sel->options[o].value != step.text) ++o;
        if (o == sel->options.size()) return Error::New("script: no option " + step.text);
        nav.choice(*nav.focus()) = o;
        break;
      }
      case Step::Kind::kAnswer:
        if (focused == nullptr || !std::holds_alternative<Confirm>(*focused)) {
          return Error::New("script: answering outside a confirmation");
        }
        nav.answer(*nav.focus()) = step.yes;
        break;
      case Step::Kind::kNext:
        if (nav.Next() == Navigator::Move::kSubmitted) return Error();
        break;
      case Step::Kind::kBack:
        nav.Back();
        break;
      case Step::Kind::kAbort:
        return ErrAborted();
    }
    screens_.push_back(snapshot(nav));
  }
  if (ctx.Done()) return ctx.Err();
  return Error::New("script: ended before the form was submitted");
}

std::vector<std::string> ScriptedForm::errors() const {
  std::vector<std::string> out;
  for (const Screen& s : screens_) {
    if (!s.error.empty()) out.push_back(s.error);
  }
  return out;
}

}  // namespace ombrix::bootstrap::tui
