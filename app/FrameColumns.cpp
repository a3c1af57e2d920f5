#include "app/FrameColumns.h"

#include <cstring>

namespace gander {

std::string_view FrameColumnText(const TFrameHeaderBytes& row, int column,
                                 std::span<char, FrameColumnTextLength> buffer) {
  ETHERNET_HDR header;
  std::memcpy(&header, row.data(), sizeof header);
  switch (column) {
    case ColumnSource:
      FormatMacAddr(header.SrcAddr, buffer);
      return {buffer.data(), MacAddrTextLength};
    case ColumnDestination:
      FormatMacAddr(header.DestAddr, buffer);
      return {buffer.data(), MacAddrTextLength};
    case ColumnProtocol:
      FormatEtherType(header, buffer.first<EtherTypeTextLength>());
      return {buffer.data(), EtherTypeTextLength};
    default:
      return {};
  }
}

}  // namespace gander
