#!/bin/bash
# Submits globespin over many files as a Slurm job array: each array task runs
# a slice of the file list as one batch of the program, as many files at once
# as it has CPUs, and a last job collects the per-file status lines into one
# report.
#
#   submit.sh [OPTIONS] LIST_OR_DIR...
#
# A LIST is a file with one path a line ("-" for standard input; a carriage
# return ending a line is dropped); a DIR is searched for files (see --name),
# also when given through a symbolic link, and a folder in it that cannot be
# read is named on standard error and left out. Paths are bytes, taken as
# they are whatever their encoding. They must be the same on the compute
# nodes (a shared filesystem); relative ones are taken from the current
# folder, where the tasks also run. The run folder gets:
#
#   files.txt         the paths, one a line
#   globespin_run.py  the tasks' runner (a copy of cluster/globespin_run.py)
#   status/I.tsv      the status lines of array task I: EXIT_STATUS, PATH and
#                     the program's closing line
#   logs/             Slurm's output of each task
#   report.tsv        every file's status line, in list order (when all are
#                     done)
#   failed.txt        the files to run again: failed, or never run
#   summary.txt       counts of done, skipped, failed and unreported files
#
# Any other sbatch option can be given through sbatch's own environment
# variables (SBATCH_PARTITION, SBATCH_ACCOUNT, SBATCH_TIMELIMIT, ...).
set -euo pipefail
# File names are bytes, whatever the locale says.
export LC_ALL=C

usage() {
  cat <<'EOF'
Usage: submit.sh [OPTIONS] LIST_OR_DIR...
  -o, --run-dir DIR     folder for the list, status lines and report
                        (default: globespin-run-DATE-TIME here)
  -n, --per-task N      files per array task (default 2000)
  -c, --cpus N          CPUs per array task, files run at once (default 4)
  -s, --skip-done       skip files whose thumbnail is newer than the file
      --name GLOB       in a DIR, take only files matching GLOB (repeatable;
                        default: every file but thumbnails)
  -g, --globespin PATH  the program on the compute nodes (default: globespin)
  -t, --time-limit S    seconds allowed per file (default 600)
EOF
  exit "${1:-0}"
}

here=$(cd "$(dirname "$0")" && pwd)
run_dir=globespin-run-$(date +%Y%m%d-%H%M%S)
per_task=2000
cpus=4
skip_done=0
names=()
globespin=globespin
time_limit=600
inputs=()
while (($#)); do
  case $1 in
    -o | --run-dir) run_dir=$2; shift ;;
    -n | --per-task) per_task=$2; shift ;;
    -c | --cpus) cpus=$2; shift ;;
    -s | --skip-done) skip_done=1 ;;
    --name) names+=(-o -name "$2"); shift ;;
    -g | --globespin) globespin=$2; shift ;;
    -t | --time-limit) time_limit=$2; shift ;;
    -h | --help) usage ;;
    --) shift; inputs+=("$@"); break ;;
    -?*) echo "submit.sh: unknown option $1" >&2; usage 2 ;;
    *) inputs+=("$1") ;;
  esac
  shift
done
((${#inputs[@]})) || usage 2
[[ $per_task =~ ^[1-9][0-9]*$ && $cpus =~ ^[1-9][0-9]*$ ]] ||
  { echo "submit.sh: --per-task and --cpus take positive numbers" >&2; exit 2; }

if [[ -e $run_dir/files.txt ]]; then
  echo "submit.sh: $run_dir already holds a run; choose another with -o" >&2
  exit 2
fi
mkdir -p "$run_dir/status" "$run_dir/logs"
run_dir=$(cd "$run_dir" && pwd)
# The tasks run it from the run folder, which the compute nodes see.
cp "$here/../globespin_run.py" "$run_dir/"

# Builds the list. Names holding a newline cannot go in it; they are counted
# and left out.
if ((${#names[@]})); then
  names=(\( "${names[@]:1}" \))
else
  names=(! -name '*.thumbnail.gif')
fi
for input in "${inputs[@]}"; do
  if [[ -d $input ]]; then
    # -H: a folder given through a symbolic link is searched too. find names
    # each folder it cannot read and goes on.
    find -H "$input" -type f "${names[@]}" -print0 ||
      echo "submit.sh: the files of the folders above are left out" >&2
  else
    # A last line without its newline still ends there.
    { cat -- "$input"; echo; } | sed 's/\r$//' | tr '\n' '\0'
  fi
done >"$run_dir/files.z"
sed -z -e '/^$/d' -e '/\n/d' "$run_dir/files.z" | tr '\0' '\n' >"$run_dir/files.txt"
left_out=$(($(sed -z '/^$/d' "$run_dir/files.z" | tr -cd '\0' | wc -c) - $(wc -l <"$run_dir/files.txt")))
rm "$run_dir/files.z"
if ((left_out)); then
  echo "submit.sh: left out $left_out names holding a newline" >&2
fi

count=$(wc -l <"$run_dir/files.txt")
if ((count == 0)); then
  echo "submit.sh: no files to run"
  exit 0
fi
tasks=$(((count + per_task - 1) / per_task))
max_array=$(timeout 30 scontrol show config | awk '$1 == "MaxArraySize" { print $3 }')
if ((tasks > ${max_array:-1001} - 1)); then
  echo "submit.sh: $count files need $tasks array tasks of $per_task, over the" \
    "cluster's MaxArraySize of ${max_array:-1001}: raise --per-task" >&2
  rm "$run_dir/files.txt"
  exit 2
fi

array_job=$(sbatch --parsable --array="0-$((tasks - 1))" --cpus-per-task="$cpus" \
  --output="$run_dir/logs/%A_%a.out" --chdir="$PWD" \
  "$here/globespin-array.sh" "$run_dir" "$per_task" "$globespin" "$time_limit" "$skip_done")
array_job=${array_job%%;*}
report_job=$(sbatch --parsable --dependency="afterany:$array_job" --cpus-per-task=1 \
  --output="$run_dir/logs/report.out" --chdir="$PWD" \
  "$here/collect.sh" "$run_dir")
report_job=${report_job%%;*}
echo "$array_job $report_job" >"$run_dir/jobs"
echo "$count files in $tasks array tasks of up to $per_task: job $array_job;" \
  "job $report_job writes $run_dir/report.tsv when they end"
