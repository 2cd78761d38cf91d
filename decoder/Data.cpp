#include "decoder/Data.h"

Data::Data()
    : DPPType(139),
      boardID(0),
      nByte(0),
      buffer(nullptr),
      NumEventsDecoded{},
      hasData(false),
      NumEvents{},
      Timestamp{},
      fineTime{},
      Energy{},
      nw(0),
      DroppedHits{},
      MalformedAggregates(0) {}
