#!/bin/bash
#SBATCH --job-name=globespin
#SBATCH --open-mode=append
# One task of a globespin job array, submitted by submit.sh:
#
#   sbatch --array=0-K --cpus-per-task=C globespin-array.sh \
#     RUN_DIR FILES_PER_TASK GLOBESPIN TIME_LIMIT SKIP_DONE
#
# Array task I runs globespin on lines I*N+1 to I*N+N of RUN_DIR/files.txt,
# as many files at once as the task has CPUs, and appends one status line per
# file to RUN_DIR/status/I.tsv as soon as that file is done:
#
#   EXIT_STATUS <tab> PATH <tab> LAST LINE OF THE PROGRAM'S OUTPUT
#
# GLOBESPIN is the program's path on the compute nodes and TIME_LIMIT the
# seconds a file may take: exit status 124 means a run passed it, 128+N that
# it was killed by signal N. With SKIP_DONE 1, a file whose thumbnail is newer
# than the file itself is not run again; its line reads
# "skip <tab> PATH <tab> thumbnail newer than input".
set -uo pipefail
# File names are bytes, whatever the locale says.
export LC_ALL=C

run_dir=$1
per_task=$2
export GLOBESPIN=$3 GLOBESPIN_TIME_LIMIT=$4 GLOBESPIN_SKIP_DONE=$5
task=${SLURM_ARRAY_TASK_ID:?not an array task}

# Prints the status line of one file.
run_one() {
  local path=$1 out status last
  if [[ $GLOBESPIN_SKIP_DONE == 1 && $path.thumbnail.gif -nt $path ]]; then
    printf 'skip\t%s\t%s\n' "$path" "thumbnail newer than input"
    return
  fi
  out=$(timeout -k 10 "$GLOBESPIN_TIME_LIMIT" "$GLOBESPIN" "$path" 2>&1)
  status=$?
  last=${out##*$'\n'}
  last=${last//$'\t'/ }
  printf '%s\t%s\t%s\n' "$status" "$path" "${last:-(no output)}"
}
export -f run_one

first=$((task * per_task + 1))
last=$((first + per_task - 1))
mkdir -p "$run_dir/status"
echo "array task $task: files $first-$last of $run_dir/files.txt on ${SLURMD_NODENAME:-$(uname -n)}," \
  "${SLURM_CPUS_PER_TASK:-1} at once"
# Each status line is one short write to a file opened for appending, so
# lines from parallel runs do not interleave.
# shellcheck disable=SC2016 # run_one's argument expands in the child shell
sed -n "${first},${last}p;${last}q" "$run_dir/files.txt" |
  xargs -d '\n' -n 1 -P "${SLURM_CPUS_PER_TASK:-1}" bash -c 'run_one "$1"' run_one \
    >>"$run_dir/status/$task.tsv"
