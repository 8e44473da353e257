// Shared fixture of the host's tests: a fresh context per test, helpers to load the test module
// and run cycles, and a TearDown that proves the host holds nothing afterwards.
#pragma once

#include "host/host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#ifndef QV_TEST_MODULE_DIR
#error "QV_TEST_MODULE_DIR must name the folder of the built modules"
#endif

inline std::string test_module_path(const char *name)
{
	return std::string(QV_TEST_MODULE_DIR) + "/" + qv::host::module_file_name(name);
}

class host_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		qv::host::disarm_all_faults();
		qv::host::reset_hook_errors();
		qv::host::reset_thread_violations();
		qv::host::set_log_level(ORU_LOG_LEVEL_WARN);
		qv::host::set_log_topics("");
		opt_.driver.freewheel = true;
		opt_.driver.try_fifo = false;
	}

	void TearDown() override
	{
		ctx_.reset();
		qv::host::disarm_all_faults();
		EXPECT_EQ(qv::host::live_objects(), qv::host::leak_counts{}) << "the host still holds something";
		const qv::host::leak_counts l = qv::host::live_objects();
		EXPECT_EQ(l.properties, 0u);
		EXPECT_EQ(l.streams, 0u);
		EXPECT_EQ(l.cores, 0u);
		EXPECT_EQ(l.hooks, 0u);
		EXPECT_EQ(qv::host::thread_violations(), 0u);
	}

	// The context, made with opt_ on first use.
	qv::host::context &ctx()
	{
		if (!ctx_)
			ctx_ = std::make_unique<qv::host::context>(opt_);
		return *ctx_;
	}

	qv::host::load_result load(const char *args, const char *name = "test")
	{
		return ctx().load_module(name, args);
	}

	bool run_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout = std::chrono::seconds(5))
	{
		return ctx().run_until(pred, timeout);
	}

	// Runs until the stream has made n cycles (with opt_.driver.max_cycles = n, exactly n).
	bool run_cycles(const std::shared_ptr<qv::host::stream_record> &s, uint64_t n)
	{
		return run_until([&] { return s->stats().cycles >= n; });
	}

	// Unloads a module as the host and waits for its destroy.
	void unload(const std::shared_ptr<qv::host::module_record> &m)
	{
		ctx().unload(m, "test done");
		EXPECT_TRUE(run_until([&] { return m->state() == qv::host::module_state::destroyed; }));
	}

	void destroy_context() { ctx_.reset(); }

	qv::host::options opt_;
	std::unique_ptr<qv::host::context> ctx_;
};
