#include "tools/dump/map_dump.h"

#include "disk/read.h"
#include "frame/output.h"
#include "platform/platform.h"
#include "tools/common/scratch.h"
#include "tools/dump/rescue_map.h"

namespace tools::dump {
namespace {

// The map lies in the platform's map store: the DOS build's one 64 KiB
// segment has no room for it. Static, as every large buffer.
RescueMap map;
// The dump's sector, and the map's text on its way to the file: the other
// tools' buffers, which a dump does not use.
uint8_t (&block)[disk::kSectorSize] = scratch[0];
uint8_t (&mapText)[disk::kSectorSize] = scratch[1];
// The longest map name taken; DOS names are far shorter.
constexpr uint16_t kMapNameMax = 160;
frame::Text<kMapNameMax + 4> newName;
// The line being made for the user, or the map's note: one at a time.
frame::Text<240> line;

// The map's new file: its name with the extension made NEW (DOS names
// allow no second dot), or $$$ for a map whose own extension is NEW.
void MakeNewName(std::string_view name) {
  size_t dot = name.size();
  for (size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '/' || c == '\\' || c == ':') break;
    if (c == '.') {
      dot = i - 1;
      break;
    }
  }
  // Bit 5 set makes a capital small: NEW, New and new all match.
  bool isNew = name.size() - dot == 4;
  for (size_t i = 1; isNew && i < 4; ++i) isNew = (name[dot + i] | 0x20) == ".new"[i];
  newName.Clear();
  newName += name.substr(0, dot);
  newName += isNew ? ".$$$" : ".NEW";
}

struct Sink {
  platform::FileHandle file;
  platform::FileOffset at;
};

bool ToFile(void* context, const char* data, uint16_t size) {
  Sink& sink = *static_cast<Sink*>(context);
  if (!platform::FileWrite(sink.file, sink.at, data, size)) return false;
  sink.at += size;
  return true;
}

// Everything one run keeps track of.
struct State {
  const MapDumpRun* run;
  platform::FileHandle out = platform::kNoFile;
  bool withHeader = true;
  // Sectors taken since the map was last brought up to date, all read:
  // [pendingLo, pendingHi). Between them lie only sectors already finished.
  // 64 bits, as every end of a run: a run may end at sector 2^31.
  int64_t pendingLo = 0;
  int64_t pendingHi = 0;
  int32_t tried = 0;
  int32_t cameBack = 0;
  // The count row's direction: the first run's, whichever way this one goes.
  bool headerBackwards = false;
  bool stopped = false;
  bool mapFull = false;
  bool outputFailed = false;
  bool mapFailed = false;
};

// The sector after the run's last: 2^31 for a run to the last sector a
// signed 32-bit number reaches.
int64_t End(const MapDumpRun& run) { return int64_t{run.first} + run.count; }

platform::FileOffset PlaceOf(const State& st, int64_t sector) {
  const int32_t k = static_cast<int32_t>(sector - st.run->first) + (st.withHeader ? 1 : 0);
  return disk::kSectorSize * static_cast<platform::FileOffset>(k);
}

// Writes the map as a new file and puts it in the old one's place; a
// crash leaves the old map or the new one, whole.
bool StoreMap(const State& st, bool finished) {
  const MapDumpRun& run = *st.run;
  const MapTally tally = map.Tally();
  line.Clear();
  if (finished) {
    line += "Finished";
  } else {
    line += "Stopped after ";
    frame::AppendDecimal(line, run.count - static_cast<int32_t>(tally.untried));
    line += " of ";
    frame::AppendDecimal(line, run.count);
    line += " sectors; the blocks marked ? were not reached";
  }
  const std::string_view notes[] = {line};
  MapHead head;
  head.maker = run.maker;
  head.commandLine = platform::ShownCommandLine();
  head.notes = notes;
  head.dump = &run.description;
  // Where the run stood: past its last sector forwards, at it backwards.
  const int64_t at = finished        ? (run.backwards ? run.first : End(run))
                     : run.backwards ? st.pendingLo
                                     : st.pendingHi;
  head.status.position = static_cast<uint64_t>(at) * disk::kSectorSize;
  head.status.status = finished ? '+' : '?';
  head.status.pass = 1;

  platform::FileDelete(newName);
  const platform::FileHandle file = platform::FileOpen(newName, platform::FileMode::kCreate);
  if (file == platform::kNoFile) return false;
  Sink sink{file, 0};
  bool ok = WriteMap(map, head, std::span(reinterpret_cast<char*>(mapText), sizeof mapText), ToFile,
                     &sink) &&
            platform::FileCommit(file);
  ok = platform::FileClose(file) && ok;
  ok = ok && platform::FileReplace(newName, run.mapName);
  if (!ok) platform::FileDelete(newName);
  return ok;
}

// Brings the header's error rows and the map up to date: the output's data
// is on the disk before the map calls any of it read.
bool Update(State& st, int32_t failed, bool finished) {
  const MapDumpRun& run = *st.run;
  if (!st.outputFailed && !platform::FileCommit(st.out)) st.outputFailed = true;
  if (!st.outputFailed) {
    // A full map leaves the sectors not marked: not finished, still true.
    if ((st.pendingHi > st.pendingLo &&
         !map.Mark(static_cast<int32_t>(st.pendingLo),
                   static_cast<int32_t>(st.pendingHi - st.pendingLo), BlockStatus::kFinished)) ||
        (failed >= 0 && !map.Mark(failed, 1, BlockStatus::kFailed))) {
      st.mapFull = true;
    }
    if (st.withHeader) {
      int32_t lowest = -1;
      int32_t highest = -1;
      const bool any = map.FailedBounds(lowest, highest);
      // Rows 6 and 7 added for the write, then taken off again.
      HeaderText& header = *run.header;
      // In reading order: backwards the first error met is the highest.
      CompleteHeader(header, run.count, st.headerBackwards,
                     any ? (st.headerBackwards ? highest : lowest) : -1,
                     st.headerBackwards ? lowest : highest);
      header.PadTo(kHeaderSize);
      if (!platform::FileWrite(st.out, 0, header.data(), kHeaderSize) ||
          !platform::FileCommit(st.out)) {
        st.outputFailed = true;
      }
      header.Truncate(RowStart(kCountRow));
    }
  }
  // The sectors stay not read in the map when their data did not get in.
  if (!StoreMap(st, finished && !st.outputFailed && !st.mapFull)) {
    st.mapFailed = true;
    return false;
  }
  return !st.outputFailed && !st.mapFull;
}

// Starts a line for the user with the map's name.
void StartLine(const MapDumpRun& run) {
  line.Clear();
  line += run.mapName;
}

// Ends the line of a refusal and shows it; the exit code.
int16_t Refused() {
  line += "; nothing was read";
  platform::ReportLine(line);
  return 1;
}

int16_t Refuse(const MapDumpRun& run, std::string_view what) {
  StartLine(run);
  line += what;
  return Refused();
}

// This dump's value of `item`, as its map would write it.
void AppendWanted(const DumpDescription& dump, MapItem item) {
  DescriptionText text(dump);
  for (int c = text.Next(); c >= 0; c = text.Next()) {
    if (text.Item() == item && text.InValue() && c != '=') line += static_cast<char>(c);
  }
}

// The map's value of the differing item, and this dump's, as one line.
[[gnu::noinline]] int16_t RefuseDiffering(const MapDumpRun& run, const MapReader& reader) {
  const MapItem item = reader.Differing();
  StartLine(run);
  line += " records ";
  line += item == MapItem::kCount      ? "a dump of "
          : item == MapItem::kStart    ? "a dump from "
          : item == MapItem::kGeometry ? "a disk of geometry "
          : item == MapItem::kSectors  ? "a disk of "
                                       : "a dump with ";
  if (item > MapItem::kCount || item == MapItem::kDisk || item == MapItem::kIdentity) {
    line += ItemKey(item);
    line += ' ';
  }
  line += reader.RecordedValue();
  // An image's path may be longer than the reader keeps of it.
  if (reader.ValueCut()) line += "...";
  if (item == MapItem::kCount) {
    line += " sectors from ";
    AppendWanted(run.description, MapItem::kStart);
  }
  if (item == MapItem::kSectors) line += " sectors";
  line += item == MapItem::kStart ? ", not from " : ", not ";
  AppendWanted(run.description, item);
  if (item == MapItem::kCount) line += " sectors";
  return Refused();
}

// Reads the map into `map`; 0 when it records this dump, else the
// exit code, its reason reported. Apart, so that its reader's room on the
// stack is given back before the dump reads.
[[gnu::noinline]] int16_t ReadOldMap(const MapDumpRun& run) {
  const platform::FileHandle file = platform::FileOpen(run.mapName, platform::FileMode::kRead);
  if (file == platform::kNoFile) return Refuse(run, ": the map cannot be read");
  // ddrescue maps the whole of the disk it reports, past the working
  // geometry's last cylinder too.
  const int64_t reachable = disk::ReachableSectors(*run.disk);
  const int64_t reported = run.disk->totalSectors;
  MapReader reading(map, reported > reachable ? reported : reachable, run.description);
  MapReader* const reader = &reading;
  platform::FileOffset at = 0;
  bool ok = true;
  while (true) {
    uint16_t done = 0;
    if (!platform::FileRead(file, at, block, disk::kSectorSize, done)) {
      ok = false;
      break;
    }
    if (done == 0) break;
    at += done;
    if (!reader->Feed(std::string_view(reinterpret_cast<const char*>(block), done))) break;
  }
  platform::FileClose(file);
  if (!ok) return Refuse(run, ": the map cannot be read");
  switch (reader->Finish()) {
    case MapRead::kRead:
      break;
    case MapRead::kDiffers:
      return RefuseDiffering(run, *reader);
    default: {
      StartLine(run);
      line += ':';
      frame::AppendDecimal(line, static_cast<int32_t>(reader->Line()));
      line += ": ";
      line += reader->Problem();
      platform::ReportLine(line);
      return 1;
    }
  }
  if (!reader->Described() && run.description.header) {
    return Refuse(run, " names no dump of this program: only a NOHEADER dump continues it");
  }
  return 0;
}

// True when the output holds every sector the map calls read: an output
// cut short after its map was written would leave some of them out.
bool HoldsFinished(const State& st, platform::FileOffset length) {
  RescueMap::Walk walk;
  Block b{};
  while (map.NextBlock(walk, b)) {
    if (b.status == BlockStatus::kFinished && PlaceOf(st, int64_t{b.first} + b.count) > length) {
      return false;
    }
  }
  return true;
}

// Whether the count row of a header read from the output says backwards.
bool SaysBackwards(const uint8_t* row) {
  constexpr std::string_view kWord = "backwards";
  for (uint16_t i = 0; i + kWord.size() <= kRowWidth; ++i) {
    uint16_t n = 0;
    while (n < kWord.size() && row[i + n] == kWord[n]) ++n;
    if (n == kWord.size()) return true;
  }
  return false;
}

// Reads a sector the map has still to read; false when it failed.
bool Take(State& st, int32_t s, const Block& in, bool resumed) {
  const MapDumpRun& run = *st.run;
  // Near a block's end a read-ahead would reach finished sectors: the
  // sectors it already fetched come from the cache, the rest one at a time.
  bool direct = run.backwards;
  if (!direct && resumed && in.count - (s - in.first) < disk::kReadAheadSectors) {
    direct = !disk::InReadCache(*run.disk, s);
  }
  const bool read = direct ? disk::ReadSectorDirect(*run.disk, run.end, s, block)
                           : disk::ReadSector(*run.disk, run.end, s, block);
  if (!read) FillerBlock(block, run.description.filler, s);
  platform::SectorDumped(s, read);
  ++st.tried;
  if (read) ++st.cameBack;
  if (!platform::FileWrite(st.out, PlaceOf(st, s), block, disk::kSectorSize)) {
    st.outputFailed = true;
  }
  return read;
}

}  // namespace

bool MapExists(std::string_view mapName) {
  if (mapName.size() > kMapNameMax) return false;
  MakeNewName(mapName);
  return platform::FileExists(mapName) || platform::FileExists(newName);
}

int16_t DumpWithMap(const MapDumpRun& run) {
  if (run.append) return Refuse(run, " cannot be kept for a + output");
  if (run.mapName.size() > kMapNameMax) return Refuse(run, ": the name is too long");
  MakeNewName(run.mapName);
  State st;
  st.run = &run;
  st.withHeader = run.description.header;
  // The caller refused a run whose output would pass the largest file
  // offset.
  if (!map.Reset(run.first, run.count)) {
    return Refuse(run, map.Capacity() == 0 ? ": not enough memory for a map"
                                           : ": the run is too large for a map");
  }
  // From here a stop is only noted: the run ends with its map written.
  platform::CatchStop();

  // A lone new map is what a crash on DOS left between removing the old
  // one and renaming the new: it is the map.
  bool resumed = platform::FileExists(run.mapName);
  if (!resumed && platform::FileExists(newName)) {
    if (!platform::FileReplace(newName, run.mapName)) {
      return Refuse(run, ": its new file cannot be put in place");
    }
    resumed = true;
  }

  if (resumed) {
    if (const int16_t code = ReadOldMap(run); code != 0) return code;
    if (!platform::FileExists(run.output)) {
      StartLine(run);
      line += ": its output ";
      line += run.output;
      line += " is missing";
      return Refused();
    }
    if (map.Tally().missing == 0) {
      StartLine(run);
      line += " records every sector as read: nothing was read";
      platform::ReportLine(line);
      frame::PrintLine("OK");
      return 0;
    }
    st.out = platform::FileOpen(run.output, platform::FileMode::kReadWrite);
    if (st.out == platform::kNoFile) {
      frame::PrintLine("The output file cannot be opened.");
      platform::ExplainRefusal(platform::Refusal::kOutputFile, 0, run.output);
      return 1;
    }
    platform::FileOffset length = 0;
    if (!platform::FileLength(st.out, length) || !HoldsFinished(st, length)) {
      platform::FileClose(st.out);
      StartLine(run);
      line += ": its output ";
      line += run.output;
      line += " is shorter than the sectors it records as read";
      return Refused();
    }
    // Rows 1 to 5 stay those of the first run, and so does the direction
    // its count row gives.
    if (st.withHeader) {
      uint16_t done = 0;
      if (!platform::FileRead(st.out, 0, block, kHeaderSize, done) || done != kHeaderSize) {
        platform::FileClose(st.out);
        frame::PrintLine("The output file cannot be read.");
        return 1;
      }
      run.header->Clear();
      *run.header += std::string_view(reinterpret_cast<const char*>(block), RowStart(kCountRow));
      st.headerBackwards = SaysBackwards(block + RowStart(kCountRow));
    }
  } else {
    st.out = platform::FileOpen(run.output, platform::FileMode::kCreate);
    if (st.out == platform::kNoFile) {
      frame::PrintLine("The output file cannot be opened.");
      platform::ExplainRefusal(platform::Refusal::kOutputFile, 0, run.output);
      return 1;
    }
    // The header and the map first, every sector not tried, and then the
    // zeros: a cut while they are written (long on DOS) leaves a map that
    // a resume takes, never an output without one.
    st.headerBackwards = run.backwards;
    st.pendingLo = st.pendingHi = run.backwards ? End(run) : run.first;
    if (!Update(st, -1, false)) {
      platform::FileClose(st.out);
      platform::FileDelete(run.output);
      frame::PrintLine(st.mapFailed ? "Error writing the map file."
                                    : "Error writing the output file.");
      return 1;
    }
  }
  // The output at its full size: zeros, never what the disk held before,
  // where nothing was read yet. A resume finds a short one after a cut
  // during the first run's zeros.
  for (uint8_t(&b)[disk::kSectorSize] : scratch) {
    for (uint8_t& byte : b) byte = 0;
  }
  if (!platform::FileExtend(st.out, PlaceOf(st, End(run)), scratch, sizeof scratch) ||
      !platform::FileCommit(st.out)) {
    platform::FileClose(st.out);
    // Nothing was read: a new run leaves nothing behind.
    if (!resumed) {
      platform::FileDelete(run.output);
      platform::FileDelete(run.mapName);
    }
    frame::PrintLine(platform::StopRequested() ? "Stopped; nothing was read."
                                               : "Error writing the output file.");
    return 1;
  }

  const uint32_t toTake = map.Tally().missing;
  platform::DumpStarting(run.first, run.count, run.backwards);
  const int64_t end = End(run);
  int64_t from = run.first;
  int64_t to = end;
  st.pendingLo = st.pendingHi = run.backwards ? end : run.first;
  uint32_t lastUpdate = platform::TimerTicks();
  uint32_t taken = 0;
  Block in{};
  while (
      !st.stopped && !st.outputFailed && !st.mapFailed && !st.mapFull &&
      (run.backwards ? map.PreviousUnfinished(from, to, in) : map.NextUnfinished(from, to, in))) {
    for (int32_t i = 0; i < in.count; ++i) {
      const int32_t s = run.backwards ? in.first + (in.count - 1 - i) : in.first + i;
      if (platform::StopRequested()) {
        st.stopped = true;
        break;
      }
      const bool read = Take(st, s, in, resumed);
      if (st.outputFailed) break;
      ++taken;
      platform::ShowProgress(taken, toTake);
      if (!read) {
        // The pending stretch ends before the failed sector.
        if (run.backwards) {
          st.pendingLo = int64_t{s} + 1;
        } else {
          st.pendingHi = s;
        }
        if (!Update(st, s, false)) break;
        st.pendingLo = st.pendingHi = run.backwards ? s : int64_t{s} + 1;
        lastUpdate = platform::TimerTicks();
        continue;
      }
      if (run.backwards) {
        st.pendingLo = s;
      } else {
        st.pendingHi = int64_t{s} + 1;
      }
      if ((taken & 63) == 0) {
        const uint32_t now = platform::TimerTicks();
        if (now - lastUpdate >= kMapTicks) {
          if (!Update(st, -1, false)) break;
          st.pendingLo = st.pendingHi = run.backwards ? s : int64_t{s} + 1;
          lastUpdate = now;
        }
      }
    }
    if (run.backwards) {
      to = in.first;
    } else {
      from = int64_t{in.first} + in.count;
    }
  }

  const bool reachedEnd = !st.stopped && !st.outputFailed && !st.mapFailed && !st.mapFull;
  if (!st.mapFailed) (void)Update(st, -1, reachedEnd);
  const bool closed = platform::FileClose(st.out);
  if (st.outputFailed || !closed) {
    frame::PrintLine("Error writing the output file.");
    return 1;
  }
  if (st.mapFailed) {
    frame::PrintLine("Error writing the map file.");
    return 1;
  }
  const MapTally tally = map.Tally();
  if (st.mapFull) {
    StartLine(run);
    line += " is full: ";
    frame::AppendDecimal(line, map.Blocks());
    line += " blocks in ";
    frame::AppendDecimal(line, map.Capacity());
    line += " bytes. It records what was read: dump the rest with another map";
    if (map.Capacity() < kRescueMapBytes) line += ", or resume with more memory free";
    platform::ReportLine(line);
    st.stopped = true;
  }
  if (resumed || st.stopped) {
    line.Clear();
    frame::AppendDecimal(line, st.tried);
    line += " sectors tried, ";
    frame::AppendDecimal(line, st.cameBack);
    line += " read this run, ";
    frame::AppendDecimal(line, static_cast<int32_t>(tally.missing));
    line += " still missing";
    platform::ReportLine(line);
  }
  if (st.stopped) {
    frame::PrintLine("Stopped; the map records what was read.");
    return 1;
  }
  if (tally.missing != 0) {
    frame::PrintLine("Some sectors could not be read.");
    return 1;
  }
  frame::PrintLine("OK");
  return 0;
}

}  // namespace tools::dump
