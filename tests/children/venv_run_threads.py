"""Sixteen VirtualEnvironment.run calls from eight threads, the first one slow: prints whether
each got its own output."""

from concurrent.futures import ThreadPoolExecutor

from kirto.venv import get_venv

venv = get_venv()


def job(i):
    code = f"import time; time.sleep({0.3 if i == 0 else 0}); print({i})"
    return venv.run("-c", code, capture_output=True).stdout


with ThreadPoolExecutor(8) as pool:
    print(list(pool.map(job, range(16))) == [f"{i}\n" for i in range(16)])
