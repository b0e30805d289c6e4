#pragma once
// The host's job-list request: which of the listed jobs the database holds in
// a usable state, and whether one job is committed.
#include <cstdint>

#include "platform/msg/databrowse.pb.h"

namespace I2::Utils {

struct data_req {
    databrowse::JobInfoList request;    // the jobs asked about
    databrowse::JobInfoList notFound;   // entries the database cannot serve
    databrowse::JobInfoList found;      // entries it can
    bool includeAged = false;           // aged jobs count as usable
    bool prunedSeen = false;            // set when a requested job was pruned
    bool acceptSoftCommit = false;      // a soft-committed job counts as committed
    int64_t largestValue = 0;           // raised to the largest high watermark found
    databrowse::JobKey job;             // the job of a commit query
};

}  // namespace I2::Utils
