// A shared object that looks like a module but has no entry point, for the loader's error path.
extern "C" __attribute__((visibility("default"))) int quorvel_not_the_entry(void)
{
	return 0;
}
