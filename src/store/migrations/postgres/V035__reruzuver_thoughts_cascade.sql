-- Deleting a task deletes its thoughts.
ALTER TABLE reruzuver.thoughts
    DROP CONSTRAINT IF EXISTS thoughts_task_fk,
    ADD CONSTRAINT thoughts_task_fk FOREIGN KEY (source_task_id)
        REFERENCES reruzuver.tasks (task_id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED;
