// The host side of a test: the PID-to-FID and FID tables start-up takes,
// distinct plain init and message functions per index (the library takes
// function pointers with no argument of the host's own, so each PID or FID
// needs a function of its own to tell who is called), and the check that
// shut-down released every table.
#ifndef DZ_TESTS_COMMON_HOST_H
#define DZ_TESTS_COMMON_HOST_H

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "talvo_adapt.h"

namespace dzt {

// A host configuration: PID p is served by FID pidToFid[p]; no FID has an
// init function until Init gives it one.
struct Host {
    std::vector<PidToFid> map;
    std::vector<FidConfig> fids;

    Host(const std::vector<uint32_t> &pidToFid, uint32_t fidCount) : fids(fidCount)
    {
        for (uint32_t p = 0; p < pidToFid.size(); ++p) map.push_back(PidToFid{p, pidToFid[p]});
    }
    // A copy of a table the test keeps (entries as given).
    Host(const PidToFid *table, uint32_t pidCount, uint32_t fidCount) : map(table, table + pidCount), fids(fidCount) {}
    Host &Init(uint32_t fid, InitFunc fn, uint32_t order = 0)
    {
        fids.at(fid).pfnInit = fn;
        fids.at(fid).ulInitOrder = order;
        return *this;
    }
    Host &Order(uint32_t fid, uint32_t order)
    {
        fids.at(fid).ulInitOrder = order;
        return *this;
    }
    Host &NoInit(uint32_t fid)
    {
        fids.at(fid).pfnInit = nullptr;
        return *this;
    }
    // ORVANE_TalvoConfig with these tables; its result.
    uint32_t Start() const
    {
        return ORVANE_TalvoConfig(map.data(), static_cast<uint32_t>(map.size()), fids.data(),
                                  static_cast<uint32_t>(fids.size()));
    }
};

// PID p on FID p % fidCount.
inline std::vector<uint32_t> RoundRobin(uint32_t pidCount, uint32_t fidCount)
{
    std::vector<uint32_t> pidToFid(pidCount);
    for (uint32_t p = 0; p < pidCount; ++p) pidToFid[p] = p % fidCount;
    return pidToFid;
}

// Count distinct functions R(Arg); the one for index n calls Forward(n, arg).
template <typename R, typename Arg, R (*Forward)(uint32_t, Arg), int Count> class IndexedFns {
public:
    using Fn = R (*)(Arg);
    static Fn At(uint32_t n)
    {
        static const std::array<Fn, Count> table = Make(std::make_integer_sequence<int, Count>{});
        return table.at(n);
    }

private:
    template <int N> static R Call(Arg arg) { return Forward(static_cast<uint32_t>(N), arg); }
    template <int... N> static constexpr std::array<Fn, Count> Make(std::integer_sequence<int, N...>)
    {
        return {&Call<N>...};
    }
};

// Every table start-up allocates is null: before start-up, after shut-down
// or after a failed start-up.
inline bool TablesNull()
{
    return g_staPidInfo == nullptr && g_staPidToFid == nullptr && g_staQue == nullptr && g_ulaPrio == nullptr &&
           g_staFidSelfTask == nullptr && g_stathreadId == nullptr;
}

}  // namespace dzt

#endif
