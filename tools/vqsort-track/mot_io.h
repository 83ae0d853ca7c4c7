// MOTChallenge text files: detections, ground truth and tracker results (one box per line,
// "frame,id,left,top,width,height,conf,x,y,z"), and the sequence's seqinfo.ini. The files
// themselves (reading them whole, writing results safely) are files.h's.
#ifndef VQSORT_TRACK_MOT_IO_H
#define VQSORT_TRACK_MOT_IO_H

#include <string>
#include <string_view>
#include <vector>

#include "VqSORTrackingBase.h"

namespace vqtrack {

// Fields a line must carry (frame through conf) and may carry (x, y, z after them).
constexpr int kMotMinFields = 7;
constexpr int kMotMaxFields = 10;
// Frames beyond this are refused: the tool walks every frame from 1 to the last one, so a
// stray huge frame number would otherwise cost that many empty tracker calls.
constexpr long kMaxFrame = 10000000;

// One line of a MOTChallenge file. Coordinates keep the file's values (1-based pixels, top-left
// corner and size); `line` is the 1-based line number in its file, 0 for rows made in memory.
struct MotRow {
    long frame;
    long id;
    double left;
    double top;
    double width;
    double height;
    double conf;
    long line;
    // The file's own text of "left,top,width,height" and of conf (each field without the
    // blanks around it), which the result files repeat unchanged. Empty for rows made in
    // memory; whoever changes a box's numbers clears box_text, and FormatMotRows then writes
    // them with FormatNumber.
    std::string box_text{};
    std::string conf_text{};
    // The 8th and 9th fields, -1 where the line has none. Detections and results leave them
    // unused; in MOT16, MOT17 and MOT20 ground truth they are the class and the visibility,
    // which the mot17 scoring rule reads (metrics.h).
    double x = -1;
    double y = -1;
};

// The box the tracker sees for a row: right = left + width, bottom = top + height.
BBox ToBBox(const MotRow& row);
// Intersection over union of two rows' boxes (right = left + width, bottom = top + height,
// areas from those edges), from 0 to 1; 0 for boxes that do not overlap or have no area.
double BoxIoU(const MotRow& a, const MotRow& b);

// What seqinfo.ini tells about a sequence; zero where the file is silent.
struct SeqInfo {
    std::string name;
    long length;  // seqLength: frames
    int width;    // imWidth
    int height;   // imHeight
    // frameRate: frames per second, above 0 and at most VQSORT_FRAME_RATE_MAX; 0 when the file
    // is silent or gives another value (the rate is only a default of --frame-rate).
    double frame_rate = 0.0;
};

enum class ReadStatus { kOk, kUnreadable, kMalformed };

// Parses a whole file. On a malformed line `error` is "PATH:LINE: what is wrong"; an unreadable
// file gives "PATH: cannot read: reason". Blank lines are skipped, lines end in LF or CR LF, and
// a UTF-8 byte-order mark at the start is skipped. A number is a decimal: an optional sign,
// digits with an optional fraction (or a fraction alone) and an optional exponent, nothing
// else in the field but blanks around it (no hexadecimal, inf, nan, NUL or other bytes).
// frame and id must be whole, and are read exactly as 64-bit integers (1.0 and 1e3 are whole;
// no rounding through a double, so ids above 2^53 stay distinct); left to conf and x, y, z
// finite; width and height not negative. Reading is linear in the file's length.
ReadStatus ReadMotFile(const std::string& path, std::vector<MotRow>* rows, std::string* error);
// The same on text in memory; `name` stands for the path in messages.
bool ParseMotText(const std::string& name, const std::string& text, std::vector<MotRow>* rows,
                  std::string* error);
// The same on bytes in memory that need not be a std::string (no copy is made).
bool ParseMotBytes(const std::string& name, std::string_view text, std::vector<MotRow>* rows,
                   std::string* error);
// ParseMotText without its fast path for plain lines ("1,-1,12.5,3,40,80,0.9,-1,-1,-1", read in
// one pass): every line by the general reading. The same rows and messages, always; for the
// tests and the fuzz target that hold the two readings to each other.
bool ParseMotTextGenerally(const std::string& name, const std::string& text,
                           std::vector<MotRow>* rows, std::string* error);

// Reads seqinfo.ini. Keys it does not know are ignored; a known key with a bad value is an error
// "PATH:LINE: ...", and so (as "PATH: ...") is a file that sets none of seqLength, imWidth and
// imHeight.
ReadStatus ReadSeqInfo(const std::string& path, SeqInfo* info, std::string* error);
// The same on text in memory; `name` stands for the path in messages.
bool ParseSeqInfoText(const std::string& name, const std::string& text, SeqInfo* info,
                      std::string* error);
// seqinfo.ini text for a sequence, as the demo writes it.
std::string FormatSeqInfo(const SeqInfo& info, int frame_rate);

// A number of the command line or a file in the decimal forms above (no hexadecimal, inf, nan
// or blanks): true with the value strtod gives for it (which may overflow to infinity).
bool ParseDecimal(const std::string& token, double* value);

// A number computed by the tool (a smoothed box, a row made in memory) as the result files
// carry it: printf's "%.15g" (at most 15 significant digits, no trailing zeros or point,
// exponent form below 1e-4 and from 1e15), with -0 written as 0.
std::string FormatNumber(double v);
// "frame,id,left,top,width,height,conf,-1,-1,-1\n" for every row, in the given order: frame and
// id as whole numbers, the box and conf as the file's own text where the row has it, else
// through FormatNumber.
std::string FormatMotRows(const std::vector<MotRow>& rows);

}  // namespace vqtrack

#endif  // VQSORT_TRACK_MOT_IO_H
