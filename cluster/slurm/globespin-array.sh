#!/bin/bash
#SBATCH --job-name=globespin
#SBATCH --open-mode=append
# One task of a globespin job array, submitted by submit.sh:
#
#   sbatch --array=0-K --cpus-per-task=C globespin-array.sh \
#     RUN_DIR FILES_PER_TASK GLOBESPIN TIME_LIMIT SKIP_DONE
#
# Array task I runs lines I*N+1 to I*N+N of RUN_DIR/files.txt as one batch
# of the program, as many files at once as the task has CPUs (globespin
# --json --jobs C --files-from -), and appends one status line per file to
# RUN_DIR/status/I.tsv as soon as that file is done, read from the file's
# JSON record by RUN_DIR/globespin_run.py (which submit.sh copies there):
#
#   EXIT_STATUS <tab> PATH <tab> THE PROGRAM'S CLOSING LINE
#
# GLOBESPIN is the program's path on the compute nodes and TIME_LIMIT the
# seconds a file may take: a batch in which no file has ended for that long
# is stopped, and the files it left without a record are run again one per
# process, as are those of a batch that ended early; exit status 124 means
# such a run passed the time limit, 128+N that it was killed by signal N.
# With SKIP_DONE 1, the batch skips a file whose thumbnail is newer than the
# file itself (--skip-existing); its line reads
# "skip <tab> PATH <tab> thumbnail newer than input".
set -uo pipefail
# File names are bytes, whatever the locale says.
export LC_ALL=C

run_dir=$1
per_task=$2
globespin=$3
options=(--jobs "${SLURM_CPUS_PER_TASK:-1}" --time-limit "$4")
[[ $5 == 1 ]] && options+=(--skip-existing)
task=${SLURM_ARRAY_TASK_ID:?not an array task}

first=$((task * per_task + 1))
last=$((first + per_task - 1))
mkdir -p "$run_dir/status"
command -v python3 >/dev/null ||
  { echo "array task $task: python3 is not installed on ${SLURMD_NODENAME:-$(uname -n)}" >&2; exit 1; }
echo "array task $task: files $first-$last of $run_dir/files.txt on ${SLURMD_NODENAME:-$(uname -n)}," \
  "${SLURM_CPUS_PER_TASK:-1} at once"
# Each status line is one short write to a file opened for appending, so
# the lines of a task run twice (requeued) do not interleave.
sed -n "${first},${last}p;${last}q" "$run_dir/files.txt" |
  python3 "$run_dir/globespin_run.py" "${options[@]}" -- "$globespin" \
    >>"$run_dir/status/$task.tsv"
