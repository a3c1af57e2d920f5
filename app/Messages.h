// How the program shows an error message: a message box, or whatever a
// test puts in its place.
//
// Thread rules: UI thread only.
#pragma once

#include <QString>

#include <functional>

namespace gander {

using TShowMessage = std::function<void(const QString& text)>;

// Replaces the message box; an empty function brings it back.
void SetShowMessage(TShowMessage show);
// Shows text and returns once the user has seen it.
void ShowMessage(const QString& text);

// Runs handler and shows the message of an exception it raises; the
// program goes on.
template <class F>
void RunHandler(F&& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    ShowMessage(QString::fromLocal8Bit(error.what()));
  }
}

}  // namespace gander
