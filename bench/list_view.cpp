// list_view: what the window's list view costs at a given length of list.
//
// Usage: list_view ROWS...   e.g. list_view 1000000 10000000
// For each count, a model with that many rows under a shown list view (on
// Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise), and one
// line: "rows N batch_ms B paint_ms P select_all_copy_ms S clear_ms C
// rss_bytes_per_row R": a batch of 1,000 new rows announced and painted, one
// repaint, Ctrl+A then Ctrl+C, "C&lear" (the model's reset and the view's),
// and the growth of the resident set over the row count with the view.
#include <QApplication>
#include <QClipboard>
#include <QTest>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/FrameListModel.h"
#include "app/FrameListView.h"
#include "bench/ResidentMemory.h"

using namespace gander;

namespace {

using TClock = std::chrono::steady_clock;

template <typename TStep>
double Milliseconds(TStep step) {
  const auto start = TClock::now();
  step();
  return std::chrono::duration<double, std::milli>(TClock::now() - start).count();
}

void Append(TFrameListModel& model, size_t rows) {
  uint8_t header[14] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x02, 0, 0, 0, 0, 0, 0x08, 0x00};
  for (size_t i = 0; i < rows; ++i) {
    header[11] = static_cast<uint8_t>(i);
    model.Append(header);
  }
}

void Measure(size_t rows) {
  const size_t residentBefore = ResidentBytes();
  TFrameListModel model;
  TFrameListView view;
  view.SetModel(&model);
  view.resize(500, 300);
  view.show();
  if (!QTest::qWaitForWindowExposed(&view)) {
    std::fputs("list_view: the view was never shown\n", stderr);
    std::exit(1);
  }
  Append(model, rows);
  model.Flush();
  view.viewport()->repaint();
  const double residentPerRow =
      static_cast<double>(ResidentBytes() - residentBefore) / static_cast<double>(rows);

  Append(model, 1000);
  const double batch = Milliseconds([&] {
    model.Flush();
    view.viewport()->repaint();
  });
  const double paint = Milliseconds([&] { view.viewport()->repaint(); });
  const double copy = Milliseconds([&] {
    QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
  });
  QGuiApplication::clipboard()->clear();
  const double clear = Milliseconds([&] {
    model.Clear();
    view.viewport()->repaint();
  });
  std::printf(
      "rows %zu batch_ms %.2f paint_ms %.2f select_all_copy_ms %.2f clear_ms %.2f "
      "rss_bytes_per_row %.2f\n",
      rows, batch, paint, copy, clear, residentPerRow);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: list_view ROWS...\n", stderr);
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication application(argc, argv);
  for (int i = 1; i < argc; ++i) {
    const long long rows = std::atoll(argv[i]);
    if (rows <= 0) {
      std::fprintf(stderr, "list_view: not a row count: %s\n", argv[i]);
      return 2;
    }
    Measure(static_cast<size_t>(rows));
  }
  return 0;
}
