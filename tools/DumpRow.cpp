#include "tools/DumpRow.h"

#include <span>

namespace gander {

void FormatDumpRow(const ETHERNET_HDR& header, TDumpRow& row) {
  FormatFrameRow(header, std::span(row).first<FrameRowTextLength>());
  row.back() = '\n';
}

}  // namespace gander
