/* The load benchmark's limit row: a shared object with one function and nothing else to set up. */
int qv_bench_empty(void);

int qv_bench_empty(void)
{
	return 0;
}
