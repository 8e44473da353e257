// Runs a test binary's tokenizer and decoder calls on the path named by ORU_JSON_PATH
// ("portable", "sse2" or "avx2"; unset: the best one), so that CTest can run one binary once per
// path on any processor. A path that this build or processor lacks skips every test.
#pragma once

#include <oru/utils/json-core.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace json_path_env {

class environment : public ::testing::Environment {
public:
	void SetUp() override
	{
		const char *name = std::getenv("ORU_JSON_PATH");
		if (name == nullptr || *name == '\0')
			return;
		enum oru_json_path path = ORU_JSON_PATH_AUTO;
		if (std::strcmp(name, "portable") == 0)
			path = ORU_JSON_PATH_PORTABLE;
		else if (std::strcmp(name, "sse2") == 0)
			path = ORU_JSON_PATH_SSE2;
		else if (std::strcmp(name, "avx2") == 0)
			path = ORU_JSON_PATH_AVX2;
		else
			FAIL() << "ORU_JSON_PATH=" << name << ": portable, sse2 or avx2";
		if (oru_json_set_path(path) != 0)
			GTEST_SKIP() << "no " << name << " path in this build or on this processor";
		ASSERT_EQ(oru_json_get_path(), path);
	}
};

// Registered once per test binary, before main runs the tests.
inline ::testing::Environment *const registered = ::testing::AddGlobalTestEnvironment(new environment);

} // namespace json_path_env
