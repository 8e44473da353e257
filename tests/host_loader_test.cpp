// Loading modules: finding them, each failure with its message, the entry, unload requests from
// every cause, the context's own core and named remotes.
#include "host_fixture.h"
#include "junk_fifo.h"

#include <quorvel/quorvel.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using qv::host::load_status;
using qv::host::module_state;

// Loads built modules through a context and checks the load_result and the module record that come
// back. A load resolves a name or path, opens the file and runs the module's entry, and ends with
// a live module or with a status and an error text. While the context lives, a request to unload
// only schedules the destroy, which follows when the loop runs, so tests call iterate() or
// unload() before they expect destroyed. opt_ must be filled before the first ctx() or load(),
// because the context is made there.
class loader_test : public host_test {};

bool has(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

// Serves as a sign that the test module's library is still mapped: its topic "mod.test" is
// registered while it is loaded and goes with its destructor.
bool topic_registered(const char *name)
{
	for (const std::string &t : qv::host::registered_log_topics())
		if (t == name)
			return true;
	return false;
}

TEST_F(loader_test, missing_module_lists_every_place_searched)
{
	const qv::host::load_result r = load(nullptr, "nope");
	EXPECT_EQ(r.status, load_status::not_found);
	// No record exists for a module whose entry was never reached; a failing entry does return
	// one.
	EXPECT_EQ(r.module, nullptr);
	EXPECT_TRUE(has(r.error, "libquorvel-module-nope.so")) << r.error;
	for (const std::string &dir : qv::host::module_search_path())
		EXPECT_TRUE(has(r.error, dir)) << r.error;
	// Keeps the loop above from passing on an empty search path.
	EXPECT_TRUE(has(r.error, QV_TEST_MODULE_DIR));
}

TEST_F(loader_test, module_dir_from_the_environment_comes_first)
{
	// The process id keeps test programs that run at the same time out of each other's folder.
	const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qv-env-" + std::to_string(getpid()));
	std::filesystem::create_directories(dir);
	// The copy gets a name that only this folder has, so loading "envtest" proves that the
	// variable was followed.
	std::filesystem::copy_file(test_module_path("test"), dir / qv::host::module_file_name("envtest"),
				   std::filesystem::copy_options::overwrite_existing);
	// A colon-separated list. The folder that does not exist stays in the path and must not stop
	// the search.
	setenv("QUORVEL_MODULE_DIR", ("/nonexistent:" + dir.string()).c_str(), 1);
	const auto path = qv::host::module_search_path();
	const qv::host::load_result r = load(nullptr, "envtest");
	// Unset before the first ASSERT, which returns early on failure and would leave the variable
	// set for later tests.
	unsetenv("QUORVEL_MODULE_DIR");
	// Two folders from the variable and at least one place the host searches anyway.
	ASSERT_GE(path.size(), 3u);
	EXPECT_EQ(path[0], "/nonexistent");
	EXPECT_EQ(path[1], dir.string());
	ASSERT_EQ(r.status, load_status::ok) << r.error;
	EXPECT_EQ(r.module->path(), (dir / qv::host::module_file_name("envtest")).string());
	unload(r.module);
	std::filesystem::remove_all(dir);
}

TEST_F(loader_test, load_failures_table)
{
	// This file exists but is no library, so it gets as far as dlopen and gives open_failed, where
	// a missing path gives not_found.
	const std::string junk = (std::filesystem::temp_directory_path() / ("qv-junk-" + std::to_string(getpid()) + ".so")).string();
	std::ofstream(junk) << "not a shared object\n";
	// An entry with a slash is opened as a path, one without is searched for by name. The module
	// without an entry is tried both ways and must give the same status.
	struct {
		std::string what;
		load_status status;
		std::string message;
	} cases[] = {
		{"/nonexistent/libquorvel-module-x.so", load_status::not_found, "/nonexistent/libquorvel-module-x.so"},
		{junk, load_status::open_failed, "can't load module " + junk},
		{"noentry", load_status::no_entry, "has no entry point quorvel__module_init"},
		{test_module_path("noentry"), load_status::no_entry, test_module_path("noentry")},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const qv::host::load_result r = ctx().load_module(c.what, nullptr);
		EXPECT_EQ(r.status, c.status) << r.error;
		EXPECT_TRUE(has(r.error, c.message)) << r.error;
		EXPECT_EQ(r.module, nullptr);
	}
	// A load that fails before the entry leaves no record in the context either.
	EXPECT_TRUE(ctx().modules().empty());
	std::filesystem::remove(junk);
}

// Only a regular file (or a link to one) goes to dlopen: the rest are refused before it, by path
// and by name alike.
TEST_F(loader_test, a_module_path_that_is_no_regular_file_is_refused_before_dlopen)
{
	const std::filesystem::path dir =
		std::filesystem::temp_directory_path() / ("qv-notfile-" + std::to_string(getpid()));
	// A folder with a module's file name, so that the search by name below finds it.
	std::filesystem::create_directories(dir / "mods" / qv::host::module_file_name("folder"));
	const std::string fifo_path = (dir / "mods" / qv::host::module_file_name("fifo")).string();
	// Opening a FIFO for reading waits for a writer, so handing this path to dlopen could block
	// the loader. Its parent folder has to exist first.
	junk_fifo fifo(fifo_path);
	ASSERT_TRUE(fifo.ok()) << strerror(errno);
	std::filesystem::create_symlink(test_module_path("test"), dir / "link.so");
	const std::string folder = (dir / "mods" / qv::host::module_file_name("folder")).string();
	struct {
		std::string what;
		std::string message;
	} cases[] = {
		{fifo_path, "can't load module " + fifo_path + ": not a regular file (a FIFO)"},
		{folder, "can't load module " + folder + ": not a regular file (a directory)"},
		{"/dev/null", "can't load module /dev/null: not a regular file (a character device)"},
		{"/tmp/", "can't load module /tmp/: not a regular file (a directory)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const qv::host::load_result r = ctx().load_module(c.what, nullptr);
		EXPECT_EQ(r.status, load_status::open_failed) << r.error;
		// The full text is compared, so a message from dlopen added to it would fail the test.
		EXPECT_EQ(r.error, c.message);
		EXPECT_EQ(r.module, nullptr);
	}
	// found by name in the search path: the same refusal
	setenv("QUORVEL_MODULE_DIR", (dir / "mods").c_str(), 1);
	// Both names are found in mods, so the answer is open_failed; a search that skipped them would
	// end in not_found.
	for (const char *name : {"fifo", "folder"}) {
		SCOPED_TRACE(name);
		const qv::host::load_result r = ctx().load_module(name, nullptr);
		EXPECT_EQ(r.status, load_status::open_failed) << r.error;
		EXPECT_TRUE(has(r.error, "not a regular file")) << r.error;
	}
	unsetenv("QUORVEL_MODULE_DIR");
	EXPECT_TRUE(ctx().modules().empty());

	// a link to a module is a module
	const qv::host::load_result linked = ctx().load_module((dir / "link.so").string(), nullptr);
	// The check of the file type follows symbolic links and judges the target.
	ASSERT_EQ(linked.status, load_status::ok) << linked.error;
	unload(linked.module);
	std::filesystem::remove_all(dir);
}

TEST_F(loader_test, failing_entry_reports_strerror_and_leaves_nothing)
{
	// res is the negative errno value the load ends with, and text is its strerror() wording. The
	// error message must hold both the words and the number.
	struct {
		const char *args;
		int res;
		const char *text;
	} cases[] = {
		{"fail=-22", -EINVAL, "Invalid argument"},
		{"fail=-12 audio.rate=44100", -ENOMEM, "Cannot allocate memory"},
		{"a=", -EINVAL, "Invalid argument"},		    // argument text that does not parse
		{"bad-param=1", -EINVAL, "Invalid argument"},	    // the host refuses the format object
		{"audio.format=S16P", -EINVAL, "Invalid argument"},  // planar: no frame size for it
		{"remote.name=elsewhere", -EHOSTUNREACH, "No route to host"},
		// a result that has no positive counterpart: its text, without overflow
		{"fail=-2147483648", INT_MIN, "Unknown error -2147483648"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args);
		const qv::host::load_result r = load(c.args);
		EXPECT_EQ(r.status, load_status::init_failed);
		EXPECT_EQ(r.init_result, c.res);
		EXPECT_TRUE(has(r.error, c.text)) << r.error;
		EXPECT_TRUE(has(r.error, std::to_string(c.res))) << r.error;
		// The entry was reached, so the caller gets a record and can read the state and the cause
		// from it.
		ASSERT_NE(r.module, nullptr);
		// A failed init is cleaned up within load_module(); no turn of the loop is needed.
		EXPECT_EQ(r.module->state(), module_state::destroyed);
		EXPECT_TRUE(r.module->unloaded());
		// The C handle is gone while the record lives on for as long as somebody holds it.
		EXPECT_EQ(r.module->c_module(), nullptr);
		EXPECT_EQ(r.module->unload().requested_by, "host");
		EXPECT_EQ(r.module->unload().reason, "init failed");
		// Checked per row, with the context still alive, so that a leak is reported with the
		// arguments that caused it.
		EXPECT_EQ(qv::host::live_objects(), qv::host::leak_counts{});
	}
	EXPECT_FALSE(topic_registered("mod.test")) << "dlclose must run the module's destructor";
}

TEST_F(loader_test, loaded_module_publishes_and_gets_ids)
{
	qv::host::load_result a = load("audio.rate=44100");
	ASSERT_EQ(a.status, load_status::ok) << a.error;
	qv::host::load_result b = load(nullptr);
	ASSERT_EQ(b.status, load_status::ok) << b.error;
	// Ids count up in load order within a context: 42 for the first module, 43 for the second.
	EXPECT_EQ(a.module->global_id(), 42u);
	EXPECT_EQ(b.module->global_id(), 43u);
	EXPECT_EQ(qv_global_get_id(qv_impl_module_get_global(a.module->c_module())), 42u);
	EXPECT_EQ(a.module->args(), std::optional<std::string>("audio.rate=44100"));
	// No arguments is kept apart from an empty string.
	EXPECT_EQ(b.module->args(), std::nullopt);
	EXPECT_EQ(a.module->state(), module_state::live);
	EXPECT_TRUE(topic_registered("mod.test"));
	const auto props = a.module->properties();
	ASSERT_EQ(props.size(), 3u);
	EXPECT_EQ(props[0].first, "module.author");
	// Properties keep their order: the author is first and the version last of the three.
	EXPECT_EQ(props[2], (std::pair<std::string, std::optional<std::string>>{"module.version", "0.0.1"}));
	ASSERT_EQ(a.module->streams().size(), 1u);
	EXPECT_EQ(a.module->streams()[0]->name(), "test");
	// The context lists the streams of both modules, one each.
	EXPECT_EQ(ctx().streams().size(), 2u);
	unload(a.module);
	unload(b.module);
	EXPECT_TRUE(a.module->unloaded());
	// dlopen counts its users per library, so the destructor can run only once both modules are
	// unloaded.
	EXPECT_FALSE(topic_registered("mod.test"));
}

TEST_F(loader_test, destroy_asked_for_during_the_entry_follows_from_the_loop)
{
	const qv::host::load_result r = load("destroy-in-entry=1");
	ASSERT_EQ(r.status, load_status::ok) << r.error;
	// The request is just noted, because the entry's own code is still on the stack and unmapping
	// the library would pull it away.
	EXPECT_EQ(r.module->state(), module_state::destroy_scheduled);
	EXPECT_NE(r.module->c_module(), nullptr) << "nothing is destroyed inside the entry";
	ctx().iterate();
	EXPECT_EQ(r.module->state(), module_state::destroyed);
	EXPECT_EQ(r.module->unload().requested_by, "module");
	EXPECT_EQ(r.module->unload().reason, "entry");
	// Asking again for a module that is gone is harmless.
	ctx().unload(r.module, "again");
	ctx().iterate();
	// The first request stays on record; the later one changes neither the state nor the reason.
	EXPECT_EQ(r.module->unload().reason, "entry");
}

TEST_F(loader_test, unload_requests_from_every_cause)
{
	// Each row injects one cause into a running module. An EPIPE on id 0 unloads it, while the
	// same code on id 3 or EIO on id 0 leaves it live.
	struct {
		const char *name;
		std::function<void(qv::host::context &)> inject;
		bool unloads;
		// For a core error the reason carries the id and the result: 0 and -EPIPE give
		// "core-error:0:-32".
		std::string by, reason;
	} cases[] = {
		{"core lost", [](qv::host::context &c) { c.inject_core_lost(); }, true, "module", "core-lost"},
		{"core error EPIPE on id 0", [](qv::host::context &c) { c.inject_core_error(0, 5, -EPIPE, "gone"); }, true,
		 "module", "core-error:0:-32"},
		{"core error on another id", [](qv::host::context &c) { c.inject_core_error(3, 5, -EPIPE, "x"); }, false, "", ""},
		{"core error of another code", [](qv::host::context &c) { c.inject_core_error(0, 5, -EIO, "x"); }, false, "", ""},
		{"stream error", [](qv::host::context &c) { c.inject_stream_state(QV_STREAM_STATE_ERROR, "bad"); }, true,
		 "module", "stream-error"},
		{"stream unconnected", [](qv::host::context &c) { c.inject_stream_state(QV_STREAM_STATE_UNCONNECTED, ""); },
		 true, "module", "stream-unconnected"},
		{"the host", [](qv::host::context &c) { c.unload(c.modules().back(), "end of run"); }, true, "host",
		 "end of run"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const qv::host::load_result r = load(nullptr);
		ASSERT_EQ(r.status, load_status::ok) << r.error;
		// Waits until the stream runs, so that the cause meets a working module and not one that
		// is still starting.
		ASSERT_TRUE(run_until([&] { return r.module->streams()[0]->state() == QV_STREAM_STATE_STREAMING; }));
		{
			qv::host::log_capture quiet;
			c.inject(ctx());
			// The injection schedules the destroy and this single turn of the loop carries it out.
			ctx().iterate();
		}
		if (!c.unloads) {
			EXPECT_EQ(r.module->state(), module_state::live);
			EXPECT_EQ(r.module->unload().requested_by, "");
			// Has to go before the next row, which would otherwise inject into two modules at
			// once.
			unload(r.module);
			continue;
		}
		EXPECT_EQ(r.module->state(), module_state::destroyed);
		EXPECT_EQ(r.module->unload().requested_by, c.by);
		EXPECT_EQ(r.module->unload().reason, c.reason);
		EXPECT_EQ(qv::host::live_objects(), qv::host::leak_counts{});
	}
}

TEST_F(loader_test, module_uses_the_context_core_and_leaves_it)
{
	// Set before ctx() is first called; later it would have no effect on the context.
	opt_.context_core = true;
	ASSERT_NE(ctx().context_core(), nullptr);
	// Looking the core up by its interface type must yield the context's own.
	EXPECT_EQ(qv_context_get_object(ctx().c_context(), QV_TYPE_INTERFACE_Core), ctx().context_core());
	const qv::host::load_result r = load(nullptr);
	ASSERT_EQ(r.status, load_status::ok) << r.error;
	// The count leaves out the context's own core, so any core seen here would be one the module
	// connected.
	EXPECT_EQ(qv::host::live_objects().cores, 0u) << "the module must not connect a core of its own";
	unload(r.module);
	// This core outlives the module, so listeners left on it would point into unmapped code.
	EXPECT_EQ(qv::host::live_objects().hooks, 0u);
	EXPECT_NE(ctx().context_core(), nullptr);
}

TEST_F(loader_test, context_core_lost_is_withdrawn)
{
	opt_.context_core = true;
	const qv::host::load_result r = load(nullptr);
	ASSERT_EQ(r.status, load_status::ok) << r.error;
	ctx().inject_core_lost();
	// The core is withdrawn during the injection, before the loop runs, so a lookup in between no
	// longer finds it.
	EXPECT_EQ(ctx().context_core(), nullptr);
	EXPECT_EQ(qv_context_get_object(ctx().c_context(), QV_TYPE_INTERFACE_Core), nullptr);
	ctx().iterate();
	EXPECT_EQ(r.module->state(), module_state::destroyed);
	EXPECT_EQ(r.module->unload().reason, "core-lost");
}

TEST_F(loader_test, named_remotes)
{
	opt_.remote_names = {"studio", "hall"};
	const qv::host::load_result r = load("remote.name=hall");
	ASSERT_EQ(r.status, load_status::ok) << r.error;
	unload(r.module);

	struct qv_properties *p = qv_properties_new("remote.name", "nowhere", nullptr);
	// Cleared so that the value checked below comes from this connect.
	errno = 0;
	EXPECT_EQ(qv_context_connect(ctx().c_context(), p, 0), nullptr);
	EXPECT_EQ(errno, EHOSTUNREACH);
	EXPECT_EQ(qv::host::live_objects().properties, 0u) << "the set passes to the host on failure too";

	struct qv_core *core = qv_context_connect(ctx().c_context(), qv_properties_new("remote.name", "studio", nullptr), 0);
	ASSERT_NE(core, nullptr);
	// The handle can be read as an oru_interface, whose type string names what it is.
	EXPECT_STREQ(reinterpret_cast<struct oru_interface *>(core)->type, QV_TYPE_INTERFACE_Core);
	EXPECT_EQ(qv::host::live_objects().cores, 1u);
	EXPECT_EQ(qv_core_disconnect(core), 0);
	EXPECT_EQ(qv::host::live_objects().cores, 0u);
	qv::host::log_capture quiet;
	// The core is already gone, so the call has to recognise the stale handle and return -EINVAL.
	EXPECT_EQ(qv_core_disconnect(core), -EINVAL) << "a second disconnect is recognised";
}

// A connect to a remote that does not exist says, at warn level, which remotes there are, and the
// context keeps the names refused.
TEST_F(loader_test, an_unknown_remote_names_the_remotes_there_are)
{
	opt_.remote_names = {"studio", "hall"};
	// "default" exists without being configured and comes before the names from the options.
	EXPECT_EQ(ctx().remotes(), (std::vector<std::string>{"default", "studio", "hall"}));
	EXPECT_TRUE(ctx().refused_remotes().empty());
	qv::host::log_capture cap;
	const qv::host::load_result r = load("remote.name=stage");
	EXPECT_EQ(r.status, load_status::init_failed);
	EXPECT_EQ(r.init_result, -EHOSTUNREACH);
	errno = 0;
	EXPECT_EQ(qv_context_connect(ctx().c_context(), qv_properties_new("remote.name", "nowhere", nullptr), 0), nullptr);
	EXPECT_EQ(errno, EHOSTUNREACH) << "the warning leaves errno as the refusal set it";
	EXPECT_EQ(qv_context_connect(ctx().c_context(), qv_properties_new("remote.name", "stage", nullptr), 0), nullptr);
	// "stage" was refused twice, by the module's connect and by the direct one, but is listed
	// once, in order of first refusal.
	EXPECT_EQ(ctx().refused_remotes(), (std::vector<std::string>{"stage", "nowhere"}));
	const std::string log = cap.text();
	EXPECT_TRUE(has(log, "[W][host] core.cpp:")) << log;
	EXPECT_TRUE(has(log, "qv_context_connect(): no remote named 'stage'; the remotes are 'default', 'studio', 'hall'\n"))
		<< log;
	EXPECT_TRUE(has(log, "no remote named 'nowhere'; the remotes are 'default', 'studio', 'hall'\n")) << log;
}

TEST_F(loader_test, context_destruction_unloads_what_is_left)
{
	const qv::host::load_result r = load(nullptr);
	ASSERT_EQ(r.status, load_status::ok) << r.error;
	// No unload request and no turn of the loop: destroying the context must finish the module by
	// itself.
	destroy_context();
	// Still readable because r shares ownership of the record, which outlives the context.
	EXPECT_EQ(r.module->state(), module_state::destroyed);
	EXPECT_EQ(r.module->unload().requested_by, "host");
	EXPECT_EQ(r.module->unload().reason, "context destroyed");
}

} // namespace
