// Allocation failure at every allocation: an add/update/read sequence over the
// channel database, the channel file and the favorites file runs once for each
// N with the Nth allocation made inside the library refused. After every
// operation the database must be what the operations that reported success
// made of it (walked by number, as an application walks it); a file read that
// fails part-way leaves a consistent prefix of the file; and once everything
// is freed, no more memory is held than after a run without failures.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <varo/lib.h>

namespace {

// The allocation hook: counts allocations while armed and refuses the one
// numbered fail_at; live counts every allocation not yet freed.
long armed_count = 0;
long fail_at = 0; // 0: refuse none
bool armed = false;
long live = 0;

bool refuse_this_one() {
    if (!armed) return false;
    return ++armed_count == fail_at;
}

void *allocate(std::size_t size) {
    void *p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) ++live;
    return p;
}

void release(void *p) {
    if (p == nullptr) return;
    --live;
    std::free(p);
}

} // namespace

void *operator new(std::size_t size) {
    if (refuse_this_one()) throw std::bad_alloc();
    void *p = allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    if (refuse_this_one()) return nullptr;
    return allocate(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return operator new(size, std::nothrow); }
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { release(p); }

namespace {

// Runs one library call with the hook armed.
template <class Call>
int armed_call(Call call) {
    armed = true;
    int result = call();
    armed = false;
    return result;
}

// What the database should hold: transponders in number order (ascending
// frequency, all distinct here), each with the VideoPID of its programs and
// the DataPID of its data channels in number order; favorites by ProgramNumber.
struct Transponder {
    u32 frequency;
    std::vector<u16> programs;
    std::vector<u16> data;
    bool operator==(const Transponder &) const = default;
};
void PrintTo(const Transponder &t, std::ostream *os) {
    *os << t.frequency << " programs {" << std::hex;
    for (u16 p : t.programs) *os << " 0x" << p;
    *os << " } data {";
    for (u16 d : t.data) *os << " 0x" << d;
    *os << " }" << std::dec;
}
struct Model {
    std::vector<Transponder> transponders;
    std::vector<u32> favorites;
};

// The database and favorites as the public operations show them. A read by
// number that matches nothing succeeds and leaves the record as it was, so
// each record starts out holding 0xFFFF: a number that does not read back
// shows as that tag, and an entry past the count as an extra one.
Model read_back() {
    Model m;
    const u32 count = Varo_GetNumOfTransponder();
    for (u32 i = 1; i <= count + 1; ++i) {
        TR_STRUCTURE tr{};
        tr.DownlinkFrequency = 0xFFFF;
        if (Varo_GetInfoTransponder(i, &tr) != 0) {
            if (i > count) break;
        } else if (tr.TransponderNumber != i) {
            tr.DownlinkFrequency = 0xFFFF;
        }
        Transponder t{tr.DownlinkFrequency, {}, {}};
        const u32 programs = Varo_GetNumOfProgram(i), data = Varo_GetNumOfData(i);
        for (u32 j = 1; j <= programs + 1; ++j) {
            TVPROGRAM_STRUCTURE p{};
            p.ProgramNumber = i * 100 + j;
            p.VideoPID = 0xFFFF;
            if (Varo_GetInfoProgram(&p) != 0) p.VideoPID = 0xFFFF;
            if (j <= programs || p.VideoPID != 0xFFFF) t.programs.push_back(p.VideoPID);
        }
        for (u32 j = 1; j <= data + 1; ++j) {
            DATAPROGRAM_STRUCTURE d{};
            d.DataNumber = i * 100 + j;
            d.DataPID = 0xFFFF;
            if (Varo_GetInfoData(&d) != 0) d.DataPID = 0xFFFF;
            if (j <= data || d.DataPID != 0xFFFF) t.data.push_back(d.DataPID);
        }
        m.transponders.push_back(t);
    }
    for (u32 position = 1; position <= Varo_GetNumOfFavorite(); ++position) {
        FAVORITE_STRUCTURE f{};
        m.favorites.push_back(Varo_GetFavoriteInfo(position, &f) == 0 ? f.TvInfo.ProgramNumber : 0xFFFF);
    }
    return m;
}

// True when got is what a reader stopping part-way through full leaves:
// whole transponders (and favorites) in order, the last one possibly cut short.
bool is_prefix(const std::vector<Transponder> &got, const std::vector<Transponder> &full) {
    if (got.size() > full.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const Transponder &g = got[i], &f = full[i];
        if (i + 1 < got.size() ? !(g == f) : g.frequency != f.frequency) return false;
        if (i + 1 == got.size()) {
            const bool programs_cut = g.programs.size() < f.programs.size();
            if (g.programs.size() > f.programs.size() ||
                !std::equal(g.programs.begin(), g.programs.end(), f.programs.begin()))
                return false;
            if (g.data.size() > f.data.size() || !std::equal(g.data.begin(), g.data.end(), f.data.begin()))
                return false;
            if (programs_cut && !g.data.empty()) return false; // data channels follow the programs in the file
        }
    }
    return true;
}

class AllocationFailureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/rondel-allocation-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        channel_path_ = dir_ + "/channels.dat";
        favorites_path_ = dir_ + "/favorites.dat";
    }
    void TearDown() override {
        empty_all();
        std::remove(channel_path_.c_str());
        std::remove(favorites_path_.c_str());
        rmdir(dir_.c_str());
    }

    static void empty_all() {
        Varo_FreeTransponderStructure();
        FAVORITE_STRUCTURE first{};
        while (Varo_GetFirstProgramInFavorite(&first) == 0) ASSERT_EQ(Varo_DeleteFavorite(first), 0);
    }

    // One step: the call runs armed; on success the model takes the change.
    template <class Call, class Change>
    void step(const char *what, Model &model, Call call, Change change) {
        SCOPED_TRACE(what);
        if (armed_call(call) == 0) change(model);
        const Model got = read_back();
        EXPECT_EQ(got.transponders, model.transponders);
        EXPECT_EQ(got.favorites, model.favorites);
    }

    // The whole sequence; returns how many allocations ran armed.
    long run_sequence(long refuse) {
        armed_count = 0;
        fail_at = refuse;
        Model model;

        auto add_transponder = [&](u32 frequency) {
            step(
                "add transponder", model,
                [&] {
                    TR_STRUCTURE tr{};
                    tr.DownlinkFrequency = frequency;
                    tr.SymbolRate = 27500;
                    return Varo_AddTransponder(&tr);
                },
                [&](Model &m) {
                    auto at = std::lower_bound(m.transponders.begin(), m.transponders.end(), frequency,
                                               [](const Transponder &t, u32 f) { return t.frequency < f; });
                    m.transponders.insert(at, Transponder{frequency, {}, {}});
                });
        };
        // Adds under the transponder that carries frequency, wherever it is numbered now.
        auto number_of = [&](const Model &m, u32 frequency) {
            for (std::size_t i = 0; i < m.transponders.size(); ++i)
                if (m.transponders[i].frequency == frequency) return u32(i + 1);
            return u32(0);
        };
        auto add_program = [&](u32 frequency, u16 video) {
            step(
                "add program", model,
                [&] {
                    TVPROGRAM_STRUCTURE p{};
                    p.VideoPID = video;
                    p.AudioPIDCount = 1;
                    p.AudioPID[0] = u16(video + 1);
                    return number_of(model, frequency) ? Varo_AddProgram(number_of(model, frequency), &p) : 1;
                },
                [&](Model &m) { m.transponders[number_of(m, frequency) - 1].programs.push_back(video); });
        };
        auto add_data = [&](u32 frequency, u16 pid) {
            step(
                "add data channel", model,
                [&] {
                    DATAPROGRAM_STRUCTURE d{};
                    d.DataPID = pid;
                    d.Encapsulation = 3;
                    return number_of(model, frequency) ? Varo_AddData(number_of(model, frequency), &d) : 1;
                },
                [&](Model &m) { m.transponders[number_of(m, frequency) - 1].data.push_back(pid); });
        };
        auto add_favorite = [&](u32 program_number) {
            step(
                "add favorite", model,
                [&] {
                    FAVORITE_STRUCTURE f{};
                    std::memcpy(f.LnbInfo.SatelliteName, "Astra", sizeof "Astra");
                    f.TvInfo.ProgramNumber = program_number;
                    return Varo_AddFavorite(&f);
                },
                [&](Model &m) { m.favorites.push_back(program_number); });
        };

        add_transponder(12000000);
        add_transponder(11000000); // goes first: the other is renumbered
        add_program(12000000, 0x100);
        add_program(11000000, 0x200);
        add_program(12000000, 0x101);
        add_data(11000000, 0x1FF0);
        add_transponder(12500000);
        add_data(12000000, 0x1FF1);
        add_program(12500000, 0x300);
        add_data(12500000, 0x1FF2);
        add_data(12500000, 0x1FF3);
        // A changed frequency moves the transponder, with its lists, to its sorted place.
        step(
            "update transponder", model,
            [&] {
                TR_STRUCTURE tr{};
                if (Varo_GetInfoTransponder(number_of(model, 11000000), &tr) != 0) return 1;
                tr.DownlinkFrequency = 12800000;
                return Varo_UpdateTransponder(tr);
            },
            [&](Model &m) {
                Transponder moved = m.transponders[number_of(m, 11000000) - 1];
                m.transponders.erase(m.transponders.begin() + number_of(m, 11000000) - 1);
                moved.frequency = 12800000;
                m.transponders.push_back(moved);
            });
        step(
            "update program", model,
            [&] {
                TVPROGRAM_STRUCTURE p{};
                p.ProgramNumber = number_of(model, 12000000) * 100 + 2;
                if (Varo_GetInfoProgram(&p) != 0) return 1;
                p.VideoPID = 0x1FF;
                return Varo_UpdateProgram(p);
            },
            [&](Model &m) {
                // An update of a number that names no program succeeds and changes nothing.
                std::vector<u16> &programs = m.transponders[number_of(m, 12000000) - 1].programs;
                if (programs.size() >= 2) programs[1] = 0x1FF;
            });
        add_favorite(101);
        add_favorite(202);
        add_favorite(301);
        step(
            "update favorite", model,
            [&] {
                FAVORITE_STRUCTURE f{};
                if (Varo_GetFavoriteInfo(2, &f) != 0) return 1;
                f.TvInfo.ProgramNumber = 222;
                return Varo_UpdateFavorite(2, f);
            },
            [&](Model &m) { m.favorites[1] = 222; });

        // Both files hold what the operations made; they are read back with
        // allocations refused (the writes themselves run unarmed).
        EXPECT_EQ(Varo_ChannelFileCreate(channel_path_.c_str()), 0);
        EXPECT_EQ(Varo_ChannelFileWrite(), 0);
        EXPECT_EQ(Varo_ChannelFileClose(), 0);
        EXPECT_EQ(Varo_FavoriteFileCreate(favorites_path_.c_str()), 0);
        EXPECT_EQ(Varo_FavoriteWriteFile(), 0);
        EXPECT_EQ(Varo_FavoriteFileClose(), 0);

        EXPECT_EQ(Varo_ChannelFileOpen(channel_path_.c_str()), 0);
        const bool channels_whole = armed_call([] { return Varo_ChannelFileRead(); }) == 0;
        EXPECT_EQ(Varo_ChannelFileClose(), 0);
        Model got = read_back();
        if (channels_whole) EXPECT_EQ(got.transponders, model.transponders);
        else EXPECT_TRUE(is_prefix(got.transponders, model.transponders)) << "channel file read part-way";
        EXPECT_EQ(got.favorites, model.favorites) << "a channel file read leaves the favorites alone";

        EXPECT_EQ(Varo_FavoriteFileOpen(favorites_path_.c_str()), 0);
        const bool favorites_whole = armed_call([] { return Varo_FavoriteReadFile(); }) == 0;
        EXPECT_EQ(Varo_FavoriteFileClose(), 0);
        const Model after = read_back();
        EXPECT_EQ(after.transponders, got.transponders) << "a favorites read leaves the database alone";
        if (favorites_whole) {
            EXPECT_EQ(after.favorites, model.favorites);
        } else {
            EXPECT_LE(after.favorites.size(), model.favorites.size());
            EXPECT_TRUE(std::equal(after.favorites.begin(), after.favorites.end(), model.favorites.begin()));
        }
        fail_at = 0;
        return armed_count;
    }

    std::string dir_, channel_path_, favorites_path_;
};

TEST_F(AllocationFailureTest, EveryAllocationRefusedInTurnLeavesAConsistentDatabaseAndNoLeak) {
    // A run without failures first: it sets what the library holds once the
    // lists are freed again (anything it keeps for reuse included).
    const long total = run_sequence(0);
    empty_all();
    const long held_after_clean_run = live;
    ASSERT_GT(total, 0) << "the library's allocations do not reach the hook";

    for (long n = 1; n <= total; ++n) {
        {
            SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total) + " refused");
            run_sequence(n);
            empty_all();
        }
        EXPECT_EQ(live, held_after_clean_run) << "memory held after freeing everything, allocation " << n << " refused";
        if (HasFailure()) break; // the first failing N tells the story
    }
}

} // namespace
