#pragma once
// The accuracy report: the aggregate plane over the per-pixel mean depths,
// temporal noise, fill and depth figures, the reference limits that the
// stereo geometry gives at the measured distance, one verdict per criterion
// and a one-line summary.

#include <string>
#include <utility>

#include "app/accuracy/capture.h"
#include "base/json.h"

namespace accuracy {

// "good", "fair" or "poor"; the verdicts that cannot be judged are null.
// A value at most `limits.first` is good, at most `limits.second` fair; a
// larger one or NaN is poor.
std::string judge(double value, std::pair<double, double> limits);

// The report without "baselineSource", "note" and "savedTo". A generic map:
// its keys sort byte-wise at every level; numbers that are not finite are
// null.
base::json::Value build_accuracy_report(const AccuracyCapture& capture);

}  // namespace accuracy
