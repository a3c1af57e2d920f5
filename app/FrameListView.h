// ListView1: the frame list as a report view whose cost per batch of new
// rows and per repaint depends on the rows on screen, never on the rows in
// the list. It keeps no object per row: the scroll range is arithmetic (the
// vertical scroll bar counts rows, its value is the first row on screen, so
// it stays exact up to INT_MAX rows), it paints the visible rows straight
// from TFrameListModel, and keeps the selection as ranges (TRowSelection).
//
// What a user has of a report list: the model's columns under a header
// whose sections can be resized and moved, whole-row selection by mouse
// (click, Shift+click, Ctrl+click, drag) and keyboard (Up/Down, PgUp/PgDn,
// Home/End with Shift to extend, Ctrl to move without selecting,
// Ctrl+Space to toggle), Ctrl+A to select every row and Ctrl+C to copy the
// selected rows as ganderdump prints them. While scrolled to the bottom
// the view follows the newest row; scrolled up, it stays where it is.
//
// Thread rules: a widget of the UI thread; every call comes from there.
#pragma once

#include <QAbstractScrollArea>
#include <QByteArray>
#include <QHeaderView>
#include <QList>
#include <QRect>
#include <QString>
#include <QStyleOptionViewItem>

#include "app/FrameListModel.h"
#include "app/RowSelection.h"

namespace gander {

class TFrameListView : public QAbstractScrollArea {
  Q_OBJECT

 public:
  // One cell the view paints: its row, the model's column, where on the
  // viewport, and its text (drawn elided to the rect).
  struct TCell {
    int Row;
    int Column;
    QRect Rect;
    QString Text;
  };

  explicit TFrameListView(QWidget* parent = nullptr);
  ~TFrameListView() override;

  // Shows model's announced rows; the model must outlive the view or be
  // replaced first. Null shows nothing.
  void SetModel(TFrameListModel* model);
  TFrameListModel* Model() const { return FModel; }
  QHeaderView* Header() { return &FHeader; }

  int RowHeight() const { return FRowHeight; }
  // Rows that fit on the viewport whole; at least 1.
  int PageRows() const;
  // The row under viewport coordinate y, -1 below the last row.
  int RowAt(int y) const;
  // The cells that paint the part region of the viewport, row by row in
  // the header's visual order: what paintEvent draws.
  QList<TCell> CellsToPaint(const QRect& region) const;

  const TRowSelection& Selection() const { return FSelection; }
  // The row with the keyboard focus, -1 for none.
  int CurrentRow() const { return FCurrent; }
  // Whether new rows scroll into view (the view is at the bottom).
  bool FollowsNewest() const { return FFollow; }
  void SelectAll();
  // The selected rows, one line a row in list order, as ganderdump prints
  // them ("SRC DST TYPE\n"). Sized once and formatted from the row store.
  QByteArray SelectedText() const;
  // Puts SelectedText() on the clipboard; nothing selected leaves it alone.
  void CopySelection() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void RowsChanged();
  void ModelReset();
  void UpdateRowHeight();
  void UpdateGeometries();
  void UpdateScrollRange();
  int RowCount() const;
  // Makes row (an existing one) current and selects as a click or a key
  // with modifiers does.
  void MoveCurrent(int row, Qt::KeyboardModifiers modifiers);
  void ExtendTo(int row);
  void ScrollTo(int row);
  // The style option every cell starts from.
  QStyleOptionViewItem ItemOption() const;
  void PaintFocus(QPainter& painter) const;

  TFrameListModel* FModel = nullptr;
  QHeaderView FHeader;
  int FRowHeight = 1;
  int FRows = 0;
  bool FFollow = true;
  TRowSelection FSelection;
  // Shift extends from FAnchor; what was selected when the anchor was set
  // stays (FAnchorBase).
  TRowSelection FAnchorBase;
  int FAnchor = -1;
  int FCurrent = -1;
  // A left press on a row starts a drag that extends from the anchor.
  bool FDragging = false;
};

}  // namespace gander
