/*
 * The host of installed_host.c through dozudovur.hpp alone: 2 FIDs, 3 PIDs.
 * The client asks the server to double three numbers; the ticker runs a
 * 10 ms periodic timer and stops it after 5 expiries; a self task of the
 * back FID feeds a queue that main reads with a time-out. Then shut-down
 * and the leak report. Builds with and without exceptions.
 */
#include <dozudovur/dozudovur.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <new>

namespace dz = dozudovur;
using namespace std::chrono_literals;

namespace {
enum Kind : uint32_t { kStart = 1, kRequest, kResponse };
struct Body {
    uint32_t kind;
    uint32_t value;
};
}  // namespace

int main()
{
    std::atomic<uint32_t> responses{0}, ticks{0}, failures{0};
    const auto check = [&failures](dz::Result r, const char *what) {
        if (r.ok()) return;
        std::cerr << what << ": " << r << '\n';
        ++failures;
    };

    // The tables: PIDs in order, each with the FID whose thread serves it.
    dz::HostConfig host;
    const dz::Fid front = host.AddFid();
    const dz::Fid back = host.AddFid(1);
    dz::Timer tick;  // the ticker's, used on the front FID's thread only
    dz::Pid client{}, ticker{}, server{};
    client = host.AddPid(front, [&](MsgBlock &m) {
        const Body b = dz::BodyAs<Body>(m);
        if (b.kind == kStart) {
            for (uint32_t i = 1; i <= 3; ++i) check(dz::SendBody(client, server, Body{kRequest, i}), "request");
        } else if (b.kind == kResponse) {
            ++responses;
        }
    });
    ticker = host.AddPid(front, [&](MsgBlock &m) {
        if (const TimeOutMsg *t = dz::AsTimeOut(&m)) {
            if (!tick.Owns(*t)) return;  // one already queued at the stop
            if (++ticks == 5) check(tick.Stop(), "timer stop");
        } else if (dz::BodyAs<Body>(m).kind == kStart) {
            check(tick.Start(ticker, 10ms, 0x71C, 0, dz::TimerMode::Periodic), "timer start");
        }
    });
    server = host.AddPid(back, [&](MsgBlock &m) {
        const Body b = dz::BodyAs<Body>(m);
        if (b.kind == kRequest) check(dz::SendBody(server, m.ulSenderPid, Body{kResponse, b.value * 2}), "response");
    });

    // Queues need no start-up; this one outlives the self task that feeds it.
    dz::Queue feed("feed", 8, sizeof(uint32_t));
    if (!feed.ok()) {
        std::cerr << "queue: " << feed.result() << '\n';
        return 1;
    }
    const dz::TraceSink quiet = dz::TraceSink::Silent();  // no trace lines
    uint32_t sum = 0;
    bool drained = false;
    {
        dz::Framework fw(std::nothrow, host);
        if (!fw.ok()) {
            std::cerr << "start-up: " << fw.result() << '\n';
            return 1;
        }
        // Destroyed before fw: the deletion waits until its thread has ended.
        dz::SelfTask feeder(std::nothrow, back, [&] {
            for (uint32_t i = 1; i <= 3; ++i) check(feed.WriteValue(i, 1s), "queue write");
        });
        check(feeder.result(), "self task");
        check(dz::SendBody(client, client, Body{kStart, 0}), "client start");
        check(dz::SendBody(ticker, ticker, Body{kStart, 0}), "ticker start");

        for (int i = 0; i < 3; ++i) {
            uint32_t value = 0;
            const dz::Queue::ReadResult r = feed.Read(&value, sizeof value, 2s);
            if (!r.ok()) {
                std::cerr << "queue read: " << r.result << '\n';
                ++failures;
                break;
            }
            sum += value;
        }
        uint32_t value = 0;
        drained = feed.Read(&value, sizeof value, 20ms).timed_out();  // nothing left

        // Wait (at most 5 s) for the three responses and the five ticks.
        for (int i = 0; i < 500 && (responses < 3 || ticks < 5); ++i) dz::Sleep(10ms);
    }  // the self task deleted, then shut-down
    check(feed.Delete(), "queue delete");

    const dz::LiveMemory live = dz::Live();
    std::cout << "installed_host_cxx: queue sum " << sum << (drained ? "; then a time-out\n" : "\n");
    std::cout << "installed_host_cxx: " << responses << " responses, " << ticks << " ticks, " << failures
              << " failures\n";
    std::cout << "installed_host_cxx: leak report: " << live.blocks << " live block(s), " << live.bytes
              << " bytes\n";
    if (live.blocks != 0) (void)dz::ReportLeaks();
    return sum == 6 && drained && responses == 3 && ticks == 5 && failures == 0 && live.blocks == 0 ? 0 : 1;
}
