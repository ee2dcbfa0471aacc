// Positions of a writer's tracks by their number (a track id, a track
// number): a balanced tree, so that adding a track and finding the track of
// a packet cost O(log N) comparisons however many tracks there are and in
// whatever order their numbers come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace vorla {

namespace testing {
// Defined by the test build only: called once per key comparison, so that
// the linearity tests count the work instead of timing it. Weak and
// hidden, so the shared object never carries it.
[[gnu::weak, gnu::visibility("hidden")]] void count_track_comparison();
}  // namespace testing

class TrackIndex {
public:
    std::optional<size_t> find(uint64_t key) const {
        auto it = positions_.find(key);
        if (it == positions_.end()) return std::nullopt;
        return it->second;
    }
    // False (and nothing changes) when the key is taken.
    bool insert(uint64_t key, size_t position) { return positions_.try_emplace(key, position).second; }
    size_t size() const { return positions_.size(); }

private:
    struct Less {
        bool operator()(uint64_t a, uint64_t b) const {
            if (&testing::count_track_comparison != nullptr) testing::count_track_comparison();
            return a < b;
        }
    };
    std::map<uint64_t, size_t, Less> positions_;
};

}  // namespace vorla
