// The frame list view over a model of millions of rows: which rows and
// texts it paints at the top, middle and end, what header changes do to
// that, selection by keyboard and mouse as row ranges, following the newest
// row, and the text that copying puts on the clipboard.
#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QTest>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/FrameListModel.h"
#include "app/FrameListView.h"

using namespace gander;

namespace {

using TCells = QList<TFrameListView::TCell>;

// Row i: source 02:00 and i in four bytes, destination broadcast, type
// 0x0800 + the low byte of i; so every text names its row.
TFrameHeaderBytes RowBytes(uint32_t i) {
  return {0xFF,
          0xFF,
          0xFF,
          0xFF,
          0xFF,
          0xFF,
          0x02,
          0x00,
          static_cast<uint8_t>(i >> 24),
          static_cast<uint8_t>(i >> 16),
          static_cast<uint8_t>(i >> 8),
          static_cast<uint8_t>(i),
          0x08,
          static_cast<uint8_t>(i)};
}

// What row i reads as, written out independently of the code under test.
QString SourceText(uint32_t i) {
  return QString::asprintf("0200%02X-%06X", i >> 24, i & 0xFFFFFF);
}
QString ProtocolText(uint32_t i) {
  return QString::asprintf("08%02X", i & 0xFF);
}
QString LineText(uint32_t i) {
  return SourceText(i) + QStringLiteral(" FFFFFF-FFFFFF ") + ProtocolText(i) + QLatin1Char('\n');
}

void Fill(TFrameListModel& model, uint32_t first, uint32_t count) {
  for (uint32_t i = first; i < first + count; ++i) {
    model.Append(RowBytes(i).data());
  }
  model.Flush();
}

// The column widths the window gives its list.
std::unique_ptr<TFrameListView> ShownView(TFrameListModel& model, QSize size = {400, 300}) {
  auto view = std::make_unique<TFrameListView>();
  view->SetModel(&model);
  view->Header()->resizeSection(0, 100);
  view->Header()->resizeSection(1, 100);
  view->Header()->resizeSection(2, 50);
  view->resize(size);
  view->show();
  if (!QTest::qWaitForWindowExposed(view.get())) {
    return nullptr;
  }
  return view;
}

TCells Painted(const TFrameListView& view) {
  return view.CellsToPaint(view.viewport()->rect());
}

// "1-2,5-5": the selection as its ranges.
QString RangesText(const TRowSelection& selection) {
  QStringList parts;
  for (const TRowRange& range : selection.Ranges()) {
    parts << QStringLiteral("%1-%2").arg(range.First).arg(range.Last);
  }
  return parts.join(QLatin1Char(','));
}

// A key or a click, with modifiers; Row -1 on a key.
struct TStep {
  int Key;
  Qt::KeyboardModifiers Modifiers;
  int ClickRow = -1;
};

TStep Key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  return {key, modifiers};
}
TStep Click(int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  return {0, modifiers, row};
}

// The centre of row's first cell on the viewport (row on screen).
QPoint RowPoint(const TFrameListView& view, int row) {
  const int first = view.verticalScrollBar()->value();
  return {10, (row - first) * view.RowHeight() + view.RowHeight() / 2};
}

}  // namespace

class TFrameListViewTest : public QObject {
  Q_OBJECT

 private slots:
  void PaintsTheRowsOnScreenAtTopMiddleAndEndOfMillions() {
    constexpr uint32_t Rows = 3'000'000;
    TFrameListModel model;
    Fill(model, 0, Rows);
    auto view = ShownView(model);
    QVERIFY(view);
    view->verticalScrollBar()->setValue(0);  // it follows the newest row otherwise
    const int page = view->PageRows();
    QVERIFY(page > 5);
    QCOMPARE(view->verticalScrollBar()->maximum(), static_cast<int>(Rows) - page);

    for (const int first : {0, 1'500'000, static_cast<int>(Rows) - page}) {
      view->verticalScrollBar()->setValue(first);
      const TCells cells = Painted(*view);
      // Whole rows on screen and the part of the one below, if any: three
      // cells each, in row order, each text its row's.
      const int lastExpected = std::min(
          static_cast<int>(Rows) - 1, first + (view->viewport()->height() - 1) / view->RowHeight());
      QCOMPARE(cells.size(), 3 * (lastExpected - first + 1));
      for (qsizetype i = 0; i < cells.size(); ++i) {
        const TFrameListView::TCell& cell = cells[i];
        const int row = first + static_cast<int>(i / 3);
        QCOMPARE(cell.Row, row);
        QCOMPARE(cell.Column, static_cast<int>(i % 3));
        QCOMPARE(cell.Rect.top(), (row - first) * view->RowHeight());
        const QString expected = cell.Column == 0   ? SourceText(row)
                                 : cell.Column == 1 ? QStringLiteral("FFFFFF-FFFFFF")
                                                    : ProtocolText(row);
        QCOMPARE(cell.Text, expected);
      }
      QVERIFY(!view->grab().isNull());  // and paint draws them
    }
    QCOMPARE(Painted(*view).back().Row, static_cast<int>(Rows) - 1);
  }

  void HeaderChangesMoveWhatIsPainted() {
    TFrameListModel model;
    Fill(model, 0, 5);
    auto view = ShownView(model);
    QVERIFY(view);
    const auto firstRowCells = [&] {
      TCells cells = Painted(*view);
      cells.removeIf([](const TFrameListView::TCell& cell) { return cell.Row != 0; });
      return cells;
    };
    TCells cells = firstRowCells();
    QCOMPARE(cells.size(), 3);
    QCOMPARE(cells[0].Rect.left(), 0);
    QCOMPARE(cells[0].Rect.width(), 100);
    QCOMPARE(cells[1].Rect.left(), 100);

    view->Header()->resizeSection(0, 30);
    cells = firstRowCells();
    QCOMPARE(cells[0].Rect.width(), 30);
    QCOMPARE(cells[1].Rect.left(), 30);
    QCOMPARE(cells[2].Rect.left(), 130);

    view->Header()->hideSection(1);
    cells = firstRowCells();
    QCOMPARE(cells.size(), 2);
    QCOMPARE(cells[1].Column, 2);
    QCOMPARE(cells[1].Rect.left(), 30);

    // Moved sections paint in their new order.
    view->Header()->showSection(1);
    view->Header()->moveSection(2, 0);
    cells = firstRowCells();
    QCOMPARE(cells[0].Column, 2);
    QCOMPARE(cells[0].Rect.left(), 0);
    QCOMPARE(cells[0].Text, ProtocolText(0));
    view->Header()->moveSection(0, 2);

    // Wider than the view: the horizontal scroll bar shifts the cells.
    view->Header()->resizeSection(0, 2000);
    QVERIFY(view->horizontalScrollBar()->maximum() > 500);
    view->horizontalScrollBar()->setValue(500);
    cells = firstRowCells();
    QCOMPARE(cells[0].Column, 0);
    QCOMPARE(cells[0].Rect.left(), -500);
    QCOMPARE(view->Header()->offset(), 500);
  }

  void SelectionByKeyboardAndMouse() {
    struct TCase {
      const char* Name;
      std::vector<TStep> Steps;
      const char* Ranges;
      int Current;
    };
    constexpr auto Shift = Qt::ShiftModifier;
    constexpr auto Ctrl = Qt::ControlModifier;
    // A page is the rows that fit; computed below, written P here.
    const int P = [] {
      TFrameListModel model;
      auto view = ShownView(model);
      return view ? view->PageRows() : 0;
    }();
    QVERIFY(P > 12);  // every row clicked below is on screen
    const QByteArray page = QByteArray::number(P);
    const QByteArray pageRange = "0-" + page;
    const std::vector<TCase> cases = {
        {"a first key goes to the first row", {Key(Qt::Key_Down)}, "0-0", 0},
        {"Down moves", {Key(Qt::Key_Down), Key(Qt::Key_Down), Key(Qt::Key_Down)}, "2-2", 2},
        {"Up at the top stays", {Key(Qt::Key_Down), Key(Qt::Key_Up)}, "0-0", 0},
        {"End", {Key(Qt::Key_End)}, "99-99", 99},
        {"Down at the end stays", {Key(Qt::Key_End), Key(Qt::Key_Down)}, "99-99", 99},
        {"Home", {Key(Qt::Key_End), Key(Qt::Key_Home)}, "0-0", 0},
        {"End with no current row", {Key(Qt::Key_End, Shift)}, "99-99", 99},
        {"PgDn moves a page", {Key(Qt::Key_Down), Key(Qt::Key_PageDown)}, nullptr, P},
        {"PgDn stops at the end", {Key(Qt::Key_End), Key(Qt::Key_PageDown)}, "99-99", 99},
        {"PgUp stops at the top",
         {Key(Qt::Key_Down), Key(Qt::Key_Down), Key(Qt::Key_PageUp)},
         "0-0",
         0},
        {"Shift+Down extends",
         {Key(Qt::Key_Down), Key(Qt::Key_Down, Shift), Key(Qt::Key_Down, Shift)},
         "0-2",
         2},
        {"Shift+Up crosses the anchor",
         {Key(Qt::Key_Down), Key(Qt::Key_Down), Key(Qt::Key_Down), Key(Qt::Key_Down, Shift),
          Key(Qt::Key_Up, Shift), Key(Qt::Key_Up, Shift), Key(Qt::Key_Up, Shift)},
         "0-2",
         0},
        {"Shift+End", {Key(Qt::Key_Down), Key(Qt::Key_Down), Key(Qt::Key_End, Shift)}, "1-99", 99},
        {"Shift+Home", {Key(Qt::Key_End), Key(Qt::Key_Up), Key(Qt::Key_Home, Shift)}, "0-98", 0},
        {"Shift+PgDn", {Key(Qt::Key_Down), Key(Qt::Key_PageDown, Shift)}, pageRange.constData(), P},
        {"a plain move drops the extension",
         {Key(Qt::Key_Down), Key(Qt::Key_Down, Shift), Key(Qt::Key_Down, Shift), Key(Qt::Key_Down)},
         "3-3",
         3},
        {"Ctrl moves without selecting, Ctrl+Space toggles",
         {Key(Qt::Key_Down), Key(Qt::Key_Down, Ctrl), Key(Qt::Key_Down, Ctrl),
          Key(Qt::Key_Space, Ctrl)},
         "0-0,2-2",
         2},
        {"Ctrl+Space deselects", {Key(Qt::Key_Down), Key(Qt::Key_Space, Ctrl)}, "", 0},
        {"Shift after Ctrl+Space keeps the earlier rows",
         {Key(Qt::Key_Down), Key(Qt::Key_Down, Ctrl), Key(Qt::Key_Down, Ctrl),
          Key(Qt::Key_Down, Ctrl), Key(Qt::Key_Space, Ctrl), Key(Qt::Key_Down, Shift),
          Key(Qt::Key_Down, Shift)},
         "0-0,3-5",
         5},
        {"Ctrl+A selects every row, current stays",
         {Key(Qt::Key_Down), Key(Qt::Key_Down), Key(Qt::Key_A, Ctrl)},
         "0-99",
         1},
        {"click", {Click(3)}, "3-3", 3},
        {"Shift+click", {Click(3), Click(6, Shift)}, "3-6", 6},
        {"Shift+click above the anchor", {Click(6), Click(2, Shift)}, "2-6", 2},
        {"Shift+click again replaces the extension",
         {Click(3), Click(6, Shift), Click(4, Shift)},
         "3-4",
         4},
        {"Ctrl+click adds", {Click(3), Click(6, Shift), Click(10, Ctrl)}, "3-6,10-10", 10},
        {"Ctrl+click removes from a range",
         {Click(3), Click(6, Shift), Click(10, Ctrl), Click(4, Ctrl)},
         "3-3,5-6,10-10",
         4},
        {"Shift+click after Ctrl+click keeps the earlier rows",
         {Click(3), Click(10, Ctrl), Click(12, Shift)},
         "3-3,10-12",
         12},
        {"Ctrl+Shift+click extends", {Click(3), Click(5, Ctrl | Shift)}, "3-5", 5},
        {"a plain click after all that", {Click(3), Click(10, Ctrl), Click(7)}, "7-7", 7},
        {"keys go on from a click", {Click(7), Key(Qt::Key_Down, Shift)}, "7-8", 8},
    };
    for (const TCase& test : cases) {
      TFrameListModel model;
      Fill(model, 0, 100);
      auto view = ShownView(model);
      QVERIFY(view);
      view->verticalScrollBar()->setValue(0);
      for (const TStep& step : test.Steps) {
        if (step.ClickRow >= 0) {
          QTest::mouseClick(view->viewport(), Qt::LeftButton, step.Modifiers,
                            RowPoint(*view, step.ClickRow));
        } else {
          QTest::keyClick(view.get(), static_cast<Qt::Key>(step.Key), step.Modifiers);
        }
      }
      const QByteArray expected = test.Ranges ? QByteArray(test.Ranges) : page + "-" + page;
      QVERIFY2(RangesText(view->Selection()) == QString::fromLatin1(expected),
               qPrintable(QStringLiteral("%1: %2").arg(test.Name, RangesText(view->Selection()))));
      QVERIFY2(view->CurrentRow() == test.Current, test.Name);
    }
  }

  void DragAndClickBelowTheRows() {
    TFrameListModel model;
    Fill(model, 0, 5);
    auto view = ShownView(model);
    QVERIFY(view);
    QWidget* viewport = view->viewport();
    QTest::mousePress(viewport, Qt::LeftButton, {}, RowPoint(*view, 1));
    QTest::mouseMove(viewport, RowPoint(*view, 3));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, RowPoint(*view, 3));
    QCOMPARE(RangesText(view->Selection()), QStringLiteral("1-3"));
    QCOMPARE(view->CurrentRow(), 3);
    // Below the last row: a plain click selects nothing, a Ctrl+click keeps.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, RowPoint(*view, 8));
    QCOMPARE(RangesText(view->Selection()), QStringLiteral("1-3"));
    QTest::mouseClick(viewport, Qt::LeftButton, {}, RowPoint(*view, 8));
    QCOMPARE(RangesText(view->Selection()), QString());
  }

  void FollowsTheNewestRowOnlyAtTheBottom() {
    TFrameListModel model;
    auto view = ShownView(model);
    QVERIFY(view);
    QScrollBar* bar = view->verticalScrollBar();
    const int page = view->PageRows();
    Fill(model, 0, 3);
    QVERIFY(view->FollowsNewest());
    QCOMPARE(bar->value(), 0);  // all rows fit

    Fill(model, 3, 997);
    QCOMPARE(bar->value(), 1000 - page);
    QCOMPARE(Painted(*view).back().Row, 999);
    Fill(model, 1000, 1000);
    QCOMPARE(bar->value(), 2000 - page);
    QCOMPARE(Painted(*view).back().Row, 1999);

    // Scrolled up: new rows leave the view where it is.
    QTest::keyClick(view.get(), Qt::Key_End);
    QTest::keyClick(view.get(), Qt::Key_PageUp);
    QTest::keyClick(view.get(), Qt::Key_PageUp);
    const int kept = bar->value();
    QVERIFY(kept < bar->maximum());
    QVERIFY(!view->FollowsNewest());
    Fill(model, 2000, 500);
    QCOMPARE(bar->value(), kept);
    QCOMPARE(Painted(*view).front().Row, kept);

    // Back at the bottom, by the scroll bar: following again.
    bar->setValue(bar->maximum());
    QVERIFY(view->FollowsNewest());
    Fill(model, 2500, 500);
    QCOMPARE(bar->value(), 3000 - page);
    QCOMPARE(Painted(*view).back().Row, 2999);

    // By the keyboard too: End goes to the last row.
    bar->setValue(10);
    Fill(model, 3000, 10);
    QCOMPARE(bar->value(), 10);
    QTest::keyClick(view.get(), Qt::Key_End);
    Fill(model, 3010, 10);
    QCOMPARE(bar->value(), 3020 - page);
  }

  void ClearResetsTheView() {
    TFrameListModel model;
    Fill(model, 0, 2'000'000);
    auto view = ShownView(model);
    QVERIFY(view);
    view->verticalScrollBar()->setValue(1'000'000);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, RowPoint(*view, 1'000'002));
    QTest::keyClick(view.get(), Qt::Key_PageDown, Qt::ShiftModifier);
    QVERIFY(!view->Selection().Empty());
    QVERIFY(!view->FollowsNewest());
    std::vector<int> widths;
    for (int column = 0; column < view->Header()->count(); ++column) {
      widths.push_back(view->Header()->sectionSize(column));
    }

    model.Clear();
    QVERIFY(view->Selection().Empty());
    QCOMPARE(view->CurrentRow(), -1);
    QCOMPARE(view->verticalScrollBar()->maximum(), 0);
    QVERIFY(Painted(*view).isEmpty());
    QVERIFY(view->FollowsNewest());
    for (int column = 0; column < view->Header()->count(); ++column) {
      QCOMPARE(view->Header()->sectionSize(column), widths[static_cast<size_t>(column)]);
    }
    // Rows after a clear start at the top and are followed.
    Fill(model, 7, 2);
    QCOMPARE(Painted(*view).front().Text, SourceText(7));
  }

  void CopyPutsTheSelectedRowsAsGanderdumpPrintsThem() {
    TFrameListModel model;
    Fill(model, 0, 10);
    auto view = ShownView(model);
    QVERIFY(view);
    view->verticalScrollBar()->setValue(0);
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("before"));
    QTest::keyClick(view.get(), Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard->text(), QStringLiteral("before"));  // nothing selected

    // Picked out of order; copied in list order.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, RowPoint(*view, 5));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ControlModifier, RowPoint(*view, 2));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ControlModifier, RowPoint(*view, 1));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ControlModifier, RowPoint(*view, 9));
    QTest::keyClick(view.get(), Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard->text(), QStringLiteral("020000-000001 FFFFFF-FFFFFF 0801\n"
                                               "020000-000002 FFFFFF-FFFFFF 0802\n"
                                               "020000-000005 FFFFFF-FFFFFF 0805\n"
                                               "020000-000009 FFFFFF-FFFFFF 0809\n"));

    // A line is the row's painted texts, one space apart.
    QStringList painted;
    for (const TFrameListView::TCell& cell : Painted(*view)) {
      if (cell.Row == 9) {
        painted << cell.Text;
      }
    }
    QCOMPARE(painted.join(QLatin1Char(' ')) + QLatin1Char('\n'), LineText(9));
  }

  void SelectAllAndCopyAMillionRows() {
    constexpr uint32_t Rows = 1'000'000;
    TFrameListModel model;
    Fill(model, 0, Rows);
    auto view = ShownView(model);
    QVERIFY(view);
    QTest::keyClick(view.get(), Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(view->Selection().Ranges().size(), size_t{1});
    QTest::keyClick(view.get(), Qt::Key_C, Qt::ControlModifier);
    const QString text = QGuiApplication::clipboard()->text();
    const qsizetype line = LineText(0).size();
    QCOMPARE(text.size(), line * Rows);
    QCOMPARE(text.first(line), LineText(0));
    QCOMPARE(text.sliced(line * 654'321, line), LineText(654'321));
    QCOMPARE(text.last(line), LineText(Rows - 1));
  }
};

QTEST_MAIN(TFrameListViewTest)
#include "FrameListView_test.moc"
