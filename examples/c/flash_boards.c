/*
 * flash_boards: updates several KRM4420 boards at once, a thread each, with
 * libkrm4420, printing a line per step and per tenth of a step, and one
 * result line per board.
 *
 *   flash_boards IMAGE PORT...
 *
 * Exit code: 0 when every board passed, 1 when one failed, 2 on bad usage.
 * KRM4420_TIMEOUT_SCALE (a number, default 1) shortens the time-outs for a
 * simulated device.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "krm4420.h"

/* Runs one thread per port, each working on its own job while all share one loaded image. main
   fills in a job before starting its thread; flash() opens the board, updates it and leaves the
   outcome in passed and message. During the update, on_progress() uses step and tenth to remember
   what it last printed. main reads the outcome only after joining the thread, so the jobs need no
   lock. */
struct job {
    const char* port;
    const krm_image* image;
    double scale;
    char step[32];
    int tenth;
    int passed;
    char message[256];
};

/* Keeps a progress line and its flush together when several boards report at once. */
static pthread_mutex_t print_lock = PTHREAD_MUTEX_INITIALIZER;

static void on_progress(void* user, const char* step, uint64_t done, uint64_t total) {
    struct job* job = user;
    /* Integer division rounds down to a tenth: 37 of 120 gives 3, printed as 30%. A total of 0
       means no percentage is known and avoids dividing by zero. */
    const int tenth = total ? (int)(done * 10 / total) : 0;
    if (strcmp(job->step, step) == 0 && tenth == job->tenth) return;
    snprintf(job->step, sizeof job->step, "%s", step);
    job->tenth = tenth;
    pthread_mutex_lock(&print_lock);
    if (total)
        printf("%s: %s %d%%\n", job->port, step, tenth * 10);
    else
        printf("%s: %s\n", job->port, step);
    fflush(stdout);
    pthread_mutex_unlock(&print_lock);
}

static void* flash(void* arg) {
    struct job* job = arg;
    krm_board_options options;
    krm_board_options_init(&options);
    options.timeout_scale = job->scale;
    krm_board* board = NULL;
    krm_error* error = krm_board_open(job->port, &options, &board);
    if (error == NULL) {
        krm_update_options update;
        krm_update_options_init(&update);
        update.progress = on_progress;
        update.user = job;
        error = krm_board_update(board, job->image, &update, NULL);
        krm_board_close(board);
    }
    if (error != NULL) {
        /* The message is copied into the job before the error is freed, because main prints it
           later. */
        snprintf(job->message, sizeof job->message, "failed at %s (%s): %s", krm_error_step(error),
                 krm_error_cause_name(error), krm_error_message(error));
        krm_error_free(error);
    } else {
        job->passed = 1;
        snprintf(job->message, sizeof job->message, "passed");
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s IMAGE PORT...\n", argv[0]);
        return 2;
    }
    const char* scale_text = getenv("KRM4420_TIMEOUT_SCALE");
    const double scale = scale_text ? atof(scale_text) : 1.0;
    krm_image* image = NULL;
    krm_error* error = krm_image_load(argv[1], &image);
    if (error != NULL) {
        fprintf(stderr, "%s: %s\n", argv[1], krm_error_message(error));
        krm_error_free(error);
        return 2;
    }
    printf("libkrm4420 %s, image %s, %u bytes, sha256 %s\n", krm_version(), krm_image_id(image), krm_image_size(image),
           krm_image_sha256(image));
    const int boards = argc - 2;
    struct job* jobs = calloc((size_t)boards, sizeof *jobs);
    pthread_t* threads = calloc((size_t)boards, sizeof *threads);
    if (jobs == NULL || threads == NULL) return 1;
    for (int i = 0; i < boards; ++i) {
        jobs[i].port = argv[i + 2];
        jobs[i].image = image;
        jobs[i].scale = scale;
        /* No real tenth is negative, so the first progress report always differs and is printed. */
        jobs[i].tenth = -1;
        pthread_create(&threads[i], NULL, flash, &jobs[i]);
    }
    int failed = 0;
    for (int i = 0; i < boards; ++i) {
        /* Joining in argument order prints the results in that order, whichever board finishes
           first. */
        pthread_join(threads[i], NULL);
        printf("%s: %s\n", jobs[i].port, jobs[i].message);
        failed += !jobs[i].passed;
    }
    printf("%d of %d boards passed\n", boards - failed, boards);
    free(threads);
    free(jobs);
    /* Every thread has been joined by now, so no update still uses the shared image. */
    krm_image_free(image);
    return failed ? 1 : 0;
}
