// The digest level a test borrows from the whole process, given back when it goes out of scope:
// the lane digests' level with the SHA-extension switch, or the switch alone. The tests set them
// the way a program does at start-up, so that every level runs in one test process.
#pragma once

#include "digest/LaneDigest.h"
#include "digest/Sha1.h"

// UseLaneLevel(wanted) for one scope; level() is what it set.
class ScopedLaneLevel {
public:
    explicit ScopedLaneLevel(LaneLevel wanted) : level_(UseLaneLevel(wanted)) {}
    ~ScopedLaneLevel() {
        UseLaneLevel(oldLevel_);
        Sha1UseShaNi(oldShaNi_);
    }
    ScopedLaneLevel(const ScopedLaneLevel&) = delete;
    ScopedLaneLevel& operator=(const ScopedLaneLevel&) = delete;

    LaneLevel level() const { return level_; }

private:
    // Read before level_ sets the new ones: members start in the order they are declared.
    LaneLevel oldLevel_ = LaneLevelInUse();
    bool oldShaNi_ = Sha1ShaNiInUse();
    LaneLevel level_;
};

// Sha1UseShaNi(on) for one scope.
class ScopedShaNi {
public:
    explicit ScopedShaNi(bool on) : used_(Sha1UseShaNi(on)) {}
    ~ScopedShaNi() { Sha1UseShaNi(old_); }
    ScopedShaNi(const ScopedShaNi&) = delete;
    ScopedShaNi& operator=(const ScopedShaNi&) = delete;

    bool used() const { return used_; }

private:
    bool old_ = Sha1ShaNiInUse();
    bool used_;
};
